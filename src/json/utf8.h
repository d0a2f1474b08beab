#pragma once
// UTF-8 steps shared by the reader and the written forms, on ICU's macros.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace folvane::json {

// The code point at text[i] and the length of its sequence; 0 when the bytes there are not
// well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::size_t next_code_point(std::string_view text, std::size_t i, std::uint32_t& cp);

// Appends the UTF-8 form of a valid code point.
void append_code_point(std::string& out, std::uint32_t cp);

}  // namespace folvane::json
