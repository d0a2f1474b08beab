#include "json/utf8.h"

#include <unicode/utf8.h>

#include <algorithm>

namespace folvane::json {

std::size_t next_code_point(std::string_view text, std::size_t i, std::uint32_t& cp) {
    // A window of at most four bytes keeps ICU's 32-bit offsets valid in any text.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + i);
    auto length = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - i));
    std::int32_t offset = 0;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) return 0;
    cp = static_cast<std::uint32_t>(c);
    return static_cast<std::size_t>(offset);
}

void append_code_point(std::string& out, std::uint32_t cp) {
    std::uint8_t buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(cp));
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace folvane::json
