#pragma once
// The project's own JSON reader: exact integers of any size, member order kept, NaN and infinities.
#include <string>
#include <string_view>

#include "json/value.h"

namespace folvane::json {

struct parse_result {
    bool ok = false;
    value doc;
    std::string error;  // short description when !ok, e.g. "not valid JSON at line 3, column 7"
};

// Decodes UTF-8 JSON text (RFC 8259) with these additions and limits:
// - a leading byte-order mark is skipped;
// - the bare words NaN, Infinity and -Infinity are numbers; a number too large for a double is an infinity;
// - integers (no fraction, no exponent) stay exact as decimal digits; "-0" becomes "0";
// - a name that occurs twice keeps its first place and its last value;
// - invalid UTF-8, unpaired surrogate escapes and nesting deeper than 512 levels are errors.
parse_result parse(std::string_view text);

}  // namespace folvane::json
