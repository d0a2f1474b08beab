#pragma once
// The JSON text written into pages: names sorted by code point, two-space indentation, ASCII only.
#include <cstddef>
#include <string>

#include "json/value.h"

namespace folvane::json {

// No trailing line break. Floats as format_float but NaN, Infinity, -Infinity.
std::string to_json_text(const value& v);

// The same text on one line, without spaces between the parts: a record of a line-based file.
std::string to_json_line(const value& v);

// The size in bytes of to_json_text(v), found without building the text.
std::size_t json_text_size(const value& v);

}  // namespace folvane::json
