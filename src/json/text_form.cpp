/*
 * Renders values as text in a Python-like notation. A scalar or a string comes out bare from
 * text_form, which hands arrays and objects to literal; there append_literal walks the tree,
 * quotes strings and names, and goes back to text_form for the remaining scalars. All pieces of a
 * literal are appended to one output string, and nothing is kept between calls.
 */
#include "json/text_form.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <unicode/uchar.h>

#include "json/utf8.h"

namespace folvane::json {

namespace {

const char hex_digits[] = "0123456789abcdef";

// Writes the low width * 4 bits, highest digit first and zero-padded: 0x200b with width 4 gives
// "200b". Higher bits are dropped, so callers pick the width from the size of the code point.
void append_hex(std::string& out, std::uint32_t v, int width) {
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += hex_digits[(v >> shift) & 0xF];
}

// The answer follows ICU's general category. Plain ASCII space never gets here, but other spaces
// do and count as non-printable, so U+00A0 is escaped while U+00E9 is shown.
bool printable_above_ascii(std::uint32_t cp) {
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

// Double quotes are used only when the text has a single quote and no double one: it's becomes
// "it's". A quote therefore needs a backslash only when both sorts occur.
void append_quoted(std::string& out, std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    char quote = (has_single && !has_double) ? '"' : '\'';
    out += quote;
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '\\') out += "\\\\";
            else if (c == static_cast<unsigned char>(quote)) (out += '\\') += quote;
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            if (c == '\t') out += "\\t";
            else if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else {
                out += "\\x";
                append_hex(out, c, 2);
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        // A length of 0 means malformed bytes. Advancing by one byte then lets decoding pick up
        // again at the next good sequence.
        std::size_t len = next_code_point(s, i, cp);
        if (len == 0) {
            // A stray byte cannot be shown as a character; show the byte itself.
            out += "\\x";
            append_hex(out, c, 2);
            ++i;
            continue;
        }
        if (printable_above_ascii(cp)) {
            out.append(s.data() + i, len);
        } else if (cp <= 0xFF) {
            out += "\\x";
            append_hex(out, cp, 2);
        } else if (cp <= 0xFFFF) {
            out += "\\u";
            append_hex(out, cp, 4);
        } else {
            out += "\\U";
            append_hex(out, cp, 8);
        }
        i += len;
    }
    out += quote;
}

void append_literal(std::string& out, const value& v) {
    switch (v.type()) {
        case kind::string:
            append_quoted(out, v.text());
            return;
        case kind::array: {
            out += '[';
            std::span<const value> items = v.items();
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i != 0) out += ", ";
                append_literal(out, items[i]);
            }
            out += ']';
            return;
        }
        case kind::object:
            out += '{';
            for (std::size_t i = 0; i < v.member_count(); ++i) {
                if (i != 0) out += ", ";
                append_quoted(out, v.name(i));
                out += ": ";
                append_literal(out, v.member_value(i));
            }
            out += '}';
            return;
        // Only null, booleans and numbers may arrive here. An array or object sent to text_form
        // would come straight back through literal and recurse without end.
        default:
            out += text_form(v);
            return;
    }
}

}  // namespace

std::string format_float(double d) {
    // These must leave first: their to_chars output has no exponent for the parsing below to find.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";

    // The shortest round-trip digits in scientific form, e.g. "-1.2345e+17"; then laid out again.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    (void)ec;  // the buffer is large enough for any double
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));

    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    // The copy supplies the terminating zero that atoi needs; atoi accepts the sign in "+17".
    int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());

    std::string out;
    if (negative) out += '-';
    if (exponent >= -4 && exponent < 16) {
        if (exponent >= 0) {
            // 150.0 has digits "15" and exponent 2, so three integer places: "15", one zero, ".0".
            // 12.5 has "125" and exponent 1, giving "12" and "5".
            auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len, std::string::npos);
            }
        } else {
            out += "0.";
            // 0.0012 has digits "12" and exponent -3, so two zeros follow the point.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int magnitude = std::abs(exponent);
    // The exponent has at least two digits: 1e-05, but 1e+100.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

std::string text_form(const value& v) {
    switch (v.type()) {
        case kind::null: return "None";
        case kind::boolean: return v.boolean() ? "True" : "False";
        case kind::integer: return std::string(v.text());
        case kind::floating: return format_float(v.number());
        case kind::string: return std::string(v.text());
        case kind::array:
        case kind::object: return literal(v);
    }
    return "None";
}

std::string literal(const value& v) {
    std::string out;
    append_literal(out, v);
    return out;
}

}  // namespace folvane::json
