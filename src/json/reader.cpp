#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "json/utf8.h"

namespace folvane::json {

namespace {

constexpr int max_depth = 512;

// Objects up to this size find duplicate names by a plain scan; larger ones get a hash index so
// that answers with thousands of members stay linear.
constexpr std::size_t index_threshold = 16;

// Returns the offset of the first byte that breaks UTF-8, or text.size() when the text is valid.
// Overlong forms, encoded surrogates and code points above U+10FFFF are refused.
std::size_t first_invalid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Bodies are mostly ASCII: skip eight bytes at a time while none has the high bit.
        while (i + 8 <= n) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p + i, 8);
            if (chunk & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::uint32_t cp;
        std::size_t len = next_code_point(text, i, cp);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

// Line and column (both from 1) of a byte offset; the column counts characters, not bytes.
std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

struct parse_error {
    const char* what;
    std::size_t offset;
};

// Bytes that end a plain run inside a string: the quote, the backslash and raw control characters.
struct string_stop_table {
    bool stop[256] = {};
    constexpr string_stop_table() {
        for (int c = 0; c < 0x20; ++c) stop[c] = true;
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr string_stop_table string_stops;

// Hashes and compares member indexes by the names they point at, so the index holds no copies.
struct name_hash {
    const std::vector<std::string>* names;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string>{}((*names)[i]); }
};
struct name_equal {
    const std::vector<std::string>* names;
    bool operator()(std::size_t a, std::size_t b) const { return (*names)[a] == (*names)[b]; }
};
using name_index = std::unordered_set<std::size_t, name_hash, name_equal>;

struct parser {
    std::string_view text;
    std::size_t pos = 0;

    [[noreturn]] void fail(const char* what, std::size_t at) const { throw parse_error{what, at}; }
    [[noreturn]] void syntax(std::size_t at) const { fail("not valid JSON", at); }

    void skip_space() {
        while (pos < text.size()) {
            char c = text[pos];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++pos;
        }
    }

    bool take_word(std::string_view word) {
        if (text.substr(pos, word.size()) != word) return false;
        pos += word.size();
        return true;
    }

    void parse_value(value& out, int depth) {
        skip_space();
        if (pos >= text.size()) syntax(pos);
        char c = text[pos];
        switch (c) {
            case '{': parse_object(out, depth + 1); return;
            case '[': parse_array(out, depth + 1); return;
            case '"': {
                std::string s;
                parse_string(s);
                out = make_string(std::move(s));
                return;
            }
            case 't':
                if (!take_word("true")) syntax(pos);
                out = make_bool(true);
                return;
            case 'f':
                if (!take_word("false")) syntax(pos);
                out = make_bool(false);
                return;
            case 'n':
                if (!take_word("null")) syntax(pos);
                out = make_null();
                return;
            case 'N':
                if (!take_word("NaN")) syntax(pos);
                out = make_float(std::numeric_limits<double>::quiet_NaN());
                return;
            case 'I':
                if (!take_word("Infinity")) syntax(pos);
                out = make_float(std::numeric_limits<double>::infinity());
                return;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    parse_number(out);
                    return;
                }
                syntax(pos);
        }
    }

    void parse_array(value& out, int depth) {
        if (depth > max_depth) fail("nested more than 512 levels", pos);
        ++pos;  // '['
        skip_space();
        std::vector<value> items;
        if (pos < text.size() && text[pos] == ']') {
            ++pos;
            out = make_array();
            return;
        }
        for (;;) {
            items.emplace_back();
            parse_value(items.back(), depth);
            skip_space();
            if (pos >= text.size()) syntax(pos);
            if (text[pos] == ',') {
                ++pos;
                continue;
            }
            if (text[pos] == ']') {
                ++pos;
                out = make_array(std::move(items));
                return;
            }
            syntax(pos);
        }
    }

    void parse_object(value& out, int depth) {
        if (depth > max_depth) fail("nested more than 512 levels", pos);
        ++pos;  // '{'
        skip_space();
        if (pos < text.size() && text[pos] == '}') {
            ++pos;
            out = make_object();
            return;
        }
        std::vector<std::string> names;
        std::vector<value> items;
        name_index index(0, name_hash{&names}, name_equal{&names});
        for (;;) {
            skip_space();
            if (pos >= text.size() || text[pos] != '"') syntax(pos);
            // The name goes in place first; a repeated one is taken back out below.
            names.emplace_back();
            parse_string(names.back());
            std::size_t fresh = names.size() - 1;
            std::size_t earlier = fresh;
            if (fresh < index_threshold) {
                for (std::size_t i = 0; i < fresh; ++i)
                    if (names[i] == names[fresh]) {
                        earlier = i;
                        break;
                    }
            } else {
                if (index.empty())
                    for (std::size_t i = 0; i < fresh; ++i) index.insert(i);
                auto [it, inserted] = index.insert(fresh);
                if (!inserted) earlier = *it;
            }
            skip_space();
            if (pos >= text.size() || text[pos] != ':') syntax(pos);
            ++pos;
            if (earlier == fresh) {
                items.emplace_back();
                parse_value(items.back(), depth);
            } else {
                // A repeated name keeps its first place and takes the latest value.
                names.pop_back();
                value latest;
                parse_value(latest, depth);
                items[earlier] = std::move(latest);
            }
            skip_space();
            if (pos >= text.size()) syntax(pos);
            if (text[pos] == ',') {
                ++pos;
                continue;
            }
            if (text[pos] == '}') {
                ++pos;
                out = make_object(std::move(names), std::move(items));
                return;
            }
            syntax(pos);
        }
    }

    unsigned read_hex4(std::size_t at) const {
        if (at + 4 > text.size()) syntax(at);
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char h = text[at + k];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
            else syntax(at + k);
        }
        return v;
    }

    // The text is already known to be valid UTF-8, so plain runs are copied without a second check.
    void parse_string(std::string& out) {
        ++pos;  // opening quote
        const std::size_t n = text.size();
        for (;;) {
            std::size_t start = pos;
            while (pos < n && !string_stops.stop[static_cast<unsigned char>(text[pos])]) ++pos;
            out.append(text.data() + start, pos - start);
            if (pos >= n) syntax(pos);
            char c = text[pos];
            if (c == '"') {
                ++pos;
                return;
            }
            if (c != '\\') syntax(pos);  // raw control character
            std::size_t escape_at = pos;
            if (pos + 1 >= n) syntax(pos + 1);
            char e = text[pos + 1];
            pos += 2;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = read_hex4(pos);
                    pos += 4;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("unpaired surrogate escape", escape_at);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos + 6 > n || text[pos] != '\\' || text[pos + 1] != 'u')
                            fail("unpaired surrogate escape", escape_at);
                        unsigned low = read_hex4(pos + 2);
                        if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate escape", escape_at);
                        pos += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_code_point(out, cp);
                    break;
                }
                default: syntax(escape_at + 1);
            }
        }
    }

    // Outside the range of a double: decides between an infinity and a zero from the position of
    // the first significant digit, since the conversion leaves the value untouched in that case.
    static double out_of_range(std::string_view number) {
        bool negative = number.front() == '-';
        long long point_shift = 0;  // decimal exponent of the first significant digit, before 'e'
        bool seen_point = false, found = false;
        std::size_t i = negative ? 1 : 0;
        for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
            char c = number[i];
            if (c == '.') {
                seen_point = true;
                continue;
            }
            if (!found) {
                if (c != '0') {
                    found = true;
                    if (seen_point) --point_shift;
                } else if (seen_point) {
                    --point_shift;
                }
            } else if (!seen_point) {
                ++point_shift;
            }
        }
        long long exponent = 0;
        if (i < number.size()) {
            ++i;
            bool exp_negative = false;
            if (number[i] == '+' || number[i] == '-') exp_negative = number[i++] == '-';
            for (; i < number.size(); ++i)
                if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
            if (exp_negative) exponent = -exponent;
        }
        bool huge = found && point_shift + exponent > 0;
        double magnitude = huge ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }

    void parse_number(value& out) {
        const std::size_t start = pos;
        const std::size_t n = text.size();
        if (text[pos] == '-') {
            ++pos;
            if (pos < n && text[pos] == 'I') {
                if (!take_word("Infinity")) syntax(pos);
                out = make_float(-std::numeric_limits<double>::infinity());
                return;
            }
        }
        if (pos >= n) syntax(pos);
        if (text[pos] == '0') {
            ++pos;
            if (pos < n && text[pos] >= '0' && text[pos] <= '9') syntax(pos);  // leading zero
        } else if (text[pos] >= '1' && text[pos] <= '9') {
            while (pos < n && text[pos] >= '0' && text[pos] <= '9') ++pos;
        } else {
            syntax(pos);
        }
        bool is_float = false;
        if (pos < n && text[pos] == '.') {
            is_float = true;
            ++pos;
            if (pos >= n || text[pos] < '0' || text[pos] > '9') syntax(pos);
            while (pos < n && text[pos] >= '0' && text[pos] <= '9') ++pos;
        }
        if (pos < n && (text[pos] == 'e' || text[pos] == 'E')) {
            is_float = true;
            ++pos;
            if (pos < n && (text[pos] == '+' || text[pos] == '-')) ++pos;
            if (pos >= n || text[pos] < '0' || text[pos] > '9') syntax(pos);
            while (pos < n && text[pos] >= '0' && text[pos] <= '9') ++pos;
        }
        std::string_view number = text.substr(start, pos - start);
        if (!is_float) {
            out = make_integer(number == "-0" ? std::string("0") : std::string(number));
            return;
        }
        double d = 0.0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
        if (ec == std::errc::result_out_of_range) d = out_of_range(number);
        else if (ec != std::errc() || end != number.data() + number.size()) syntax(start);
        out = make_float(d);
    }
};

}  // namespace

parse_result parse(std::string_view text) {
    parse_result result;
    std::string_view body = text;
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);

    std::size_t bad = first_invalid_utf8(body);
    if (bad != body.size()) {
        result.error = "not valid UTF-8 at " + position_text(body, bad);
        return result;
    }
    parser p{body};
    try {
        p.skip_space();
        if (p.pos >= body.size()) {
            result.error = "no JSON value (empty text)";
            return result;
        }
        p.parse_value(result.doc, 0);
        p.skip_space();
        if (p.pos != body.size()) p.syntax(p.pos);  // trailing text after the value
    } catch (const parse_error& e) {
        result.doc = value{};
        result.error = std::string(e.what) + " at " + position_text(body, e.offset);
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace folvane::json
