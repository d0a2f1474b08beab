#pragma once
// The console and placeholder renderings of a decoded value.
#include <string>

#include "json/value.h"

namespace folvane::json {

// Shortest decimal that reads back as the same double: positional with at least one digit after
// the point when the decimal exponent lies in [-4, 16), else exponent form ("1e+16", "1e-05").
// Not-a-number and the infinities as "nan", "inf", "-inf".
std::string format_float(double d);

// Text form: a string is itself; integers their digits; true/false/null as "True", "False", "None";
// floats by format_float; arrays and objects in literal notation.
std::string text_form(const value& v);

// Literal notation: {'name': 'value', 'n': 1}, ['a'], strings quoted and escaped,
// non-printable characters (by Unicode general category) escaped.
std::string literal(const value& v);

}  // namespace folvane::json
