#include "export/identifier.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "json/text_form.h"

namespace folvane::exporting {

namespace {

bool kept_in_name(UChar32 c) {
    if (c == 0x20) return true;
    switch (u_charType(c)) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            return true;
        default:
            break;
    }
    // Decimal and digit numerals only: superscripts and circled digits stay, Roman numerals and
    // fractions go.
    int numeric = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
    return numeric == U_NT_DECIMAL || numeric == U_NT_DIGIT;
}

bool replaced_in_component(char c, fsutil::path_rules rules) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
    std::string_view reserved = rules == fsutil::path_rules::windows ? "/\\<>:\"|?*" : "/";
    return reserved.find(c) != std::string_view::npos;
}

// Names that Windows gives to devices, whatever follows a dot.
bool is_device_name(std::string_view stem) {
    std::string upper;
    for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

std::string prepare_for_filename(std::string_view title) {
    std::string name;
    const auto* bytes = reinterpret_cast<const uint8_t*>(title.data());
    int32_t length = static_cast<int32_t>(title.size());
    int32_t pos = 0;
    while (pos < length) {
        int32_t start = pos;
        UChar32 c;
        U8_NEXT(bytes, pos, length, c);
        // Malformed bytes decode to a negative value and are dropped like any other non-letter.
        if (c >= 0 && kept_in_name(c)) name.append(title.substr(start, pos - start));
    }
    std::size_t end = name.find_last_not_of(' ');
    name.erase(end == std::string::npos ? 0 : end + 1);
    return name;
}

std::string safe_component(std::string_view name, fsutil::path_rules rules) {
    // Every byte below 0x20 is a whole control character in UTF-8, and no ASCII byte occurs inside
    // a multi-byte sequence, so a byte-wise pass is exact.
    std::string safe(name);
    for (char& c : safe) {
        if (replaced_in_component(c, rules)) c = '_';
    }
    if (safe.empty() || safe == ".") return "_";
    if (safe == "..") return "__";
    if (rules == fsutil::path_rules::windows) {
        // Windows drops a final dot or space, and opens a device for a reserved name.
        if (safe.back() == '.' || safe.back() == ' ') safe.back() = '_';
        std::size_t dot = safe.find('.');
        if (is_device_name(std::string_view(safe).substr(0, dot))) {
            std::size_t at = dot == std::string::npos ? safe.size() : dot;
            safe = safe.substr(0, at) + "_" + safe.substr(at);
        }
    }
    return safe;
}

std::string object_identifier(std::string_view mode, const json::value& title, const json::value& id) {
    std::string id_text = json::text_form(id);
    if (mode == "title_id") return safe_component(prepare_for_filename(json::text_form(title)) + " [" + id_text + "]");
    if (mode == "title") return safe_component(prepare_for_filename(json::text_form(title)));
    return safe_component(id_text);
}

}  // namespace folvane::exporting
