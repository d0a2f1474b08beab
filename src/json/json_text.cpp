/*
 * Turns a value tree into ASCII JSON text, and measures that text without building it.
 * append_value recurses through arrays and objects with a depth that sets the indentation; a depth
 * of -1 stays negative at every level and so selects the one-line form. value_size walks the same
 * tree by the same layout rules, so its exact form has to change together with append_string and
 * append_value, while its estimate only serves to reserve memory.
 */
#include "json/json_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "json/text_form.h"
#include "json/utf8.h"

namespace folvane::json {

namespace {

const char hex_digits[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    char esc[6] = {'\\', 'u', hex_digits[(unit >> 12) & 0xF], hex_digits[(unit >> 8) & 0xF],
                   hex_digits[(unit >> 4) & 0xF], hex_digits[unit & 0xF]};
    out.append(esc, 6);
}

void append_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy the run of printable ASCII that needs no escape in one piece.
        std::size_t start = i;
        while (i < s.size()) {
            auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
            ++i;
        }
        out.append(s.data() + start, i - start);
        if (i >= s.size()) break;

        auto c = static_cast<unsigned char>(s[i]);
        // In these cases continue goes on with the outer loop; only the default leaves the switch
        // and reaches the longer escapes below.
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            default: break;
        }
        // Left here are the control characters without a short escape, and 0x7F, at which the run
        // above stops as well.
        if (c < 0x80) {
            append_u_escape(out, c);
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        std::size_t len = next_code_point(s, i, cp);
        if (len == 0) {
            // The output must stay ASCII; a stray byte becomes the replacement character.
            append_u_escape(out, 0xFFFD);
            // Only one byte is skipped, so reading resumes at the very next byte and a broken
            // sequence can give several replacement characters.
            ++i;
            continue;
        }
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        i += len;
    }
    out += '"';
}

// A negative depth writes everything on one line, without spaces.
void append_indent(std::string& out, int depth) {
    // Depth 0 writes just the line break, which puts the outermost closing bracket in the first
    // column.
    if (depth < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Adding 1 to -1 would give 0 and switch line breaks on inside a one-line text.
int inner(int depth) { return depth < 0 ? depth : depth + 1; }

void append_value(std::string& out, const value& v, int depth) {
    switch (v.type()) {
        case kind::null: out += "null"; return;
        case kind::boolean: out += v.boolean() ? "true" : "false"; return;
        // Integers are held as their digits, so long ones lose no precision here.
        case kind::integer: out += v.text(); return;
        case kind::floating:
            // Standard JSON has no such words, but the parser in reader.cpp accepts all three.
            if (std::isnan(v.number())) out += "NaN";
            else if (std::isinf(v.number())) out += v.number() < 0 ? "-Infinity" : "Infinity";
            else out += format_float(v.number());
            return;
        case kind::string: append_string(out, v.text()); return;
        case kind::array: {
            std::span<const value> items = v.items();
            if (items.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i != 0) out += ',';
                append_indent(out, inner(depth));
                append_value(out, items[i], inner(depth));
            }
            append_indent(out, depth);
            out += ']';
            return;
        }
        case kind::object: {
            std::size_t count = v.member_count();
            if (count == 0) {
                out += "{}";
                return;
            }
            // Byte order of UTF-8 names is code point order; std::string compares bytes unsigned.
            std::vector<std::size_t> order(count);
            // Positions are sorted, not the members, so the value itself keeps its order; equal
            // names would stay in that order too.
            std::iota(order.begin(), order.end(), std::size_t{0});
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return v.name(a) < v.name(b); });
            out += '{';
            for (std::size_t k = 0; k < count; ++k) {
                if (k != 0) out += ',';
                append_indent(out, inner(depth));
                append_string(out, v.name(order[k]));
                out += depth < 0 ? ":" : ": ";
                append_value(out, v.member_value(order[k]), inner(depth));
            }
            append_indent(out, depth);
            out += '}';
            return;
        }
    }
}

// The written size of a string, escapes included: the same steps as append_string.
std::size_t string_size(std::string_view s) {
    std::size_t n = 2;  // the quotes
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c <= 0x7E) {
            n += (c == '"' || c == '\\') ? 2 : 1;
            ++i;
            continue;
        }
        if (c < 0x80) {
            bool short_escape = c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f';
            n += short_escape ? 2 : 6;
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        std::size_t len = next_code_point(s, i, cp);
        if (len == 0) {
            n += 6;
            ++i;
            continue;
        }
        n += cp > 0xFFFF ? 12 : 6;
        i += len;
    }
    return n;
}

// Exact: the size of the written text. Otherwise a close guess for reserving the text that skips
// formatting the floats and scanning the strings for escapes.
template <bool exact>
std::size_t value_size(const value& v, std::size_t depth) {
    switch (v.type()) {
        case kind::null: return 4;
        case kind::boolean: return v.boolean() ? 4 : 5;
        case kind::integer: return v.text().size();
        case kind::floating:
            if (std::isnan(v.number())) return 3;
            if (std::isinf(v.number())) return v.number() < 0 ? 9 : 8;
            return exact ? format_float(v.number()).size() : 24;
        // The guess adds an eighth for escapes and 2 for the quotes: 80 bytes reserve 80 + 10 + 2
        // = 92. A guess that is too low costs only a reallocation.
        case kind::string: return exact ? string_size(v.text()) : v.text().size() + v.text().size() / 8 + 2;
        case kind::array: {
            std::span<const value> items = v.items();
            if (items.empty()) return 2;
            // Brackets, the separators, and before each element and the closing bracket a line
            // break and the indentation.
            std::size_t n = 2 + (items.size() - 1) + (items.size() * (depth + 1) + depth) * 2 + items.size() + 1;
            for (const value& item : items) n += value_size<exact>(item, depth + 1);
            return n;
        }
        case kind::object: {
            std::size_t count = v.member_count();
            if (count == 0) return 2;
            // For {"a": 1} at depth 0 this gives 2 braces, no comma, 2 spaces of indentation, 2
            // line breaks and 2 for the colon and its space, so 8; the name adds 3 and the value
            // 1, for 12 in all.
            std::size_t n = 2 + (count - 1) + (count * (depth + 1) + depth) * 2 + count + 1 + count * 2;  // ": "
            // A sum does not depend on the order, so the names need no sorting here.
            for (std::size_t i = 0; i < count; ++i)
                n += (exact ? string_size(v.name(i)) : v.name(i).size() + 2) + value_size<exact>(v.member_value(i), depth + 1);
            return n;
        }
    }
    return 0;
}

}  // namespace

std::string to_json_text(const value& v) {
    std::string out;
    out.reserve(value_size<false>(v, 0));
    append_value(out, v, 0);
    return out;
}

std::size_t json_text_size(const value& v) { return value_size<true>(v, 0); }

std::string to_json_line(const value& v) {
    std::string out;
    // Nothing is reserved beforehand: value_size counts the line breaks and indentation that this
    // form leaves out.
    append_value(out, v, -1);
    return out;
}

}  // namespace folvane::json
