#include "json/reader.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "json/utf8.h"
#include "json/value_builder.h"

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

// Counts the elements of every array and object, in the order they open, so that the decoding
// pass can allocate each one at its final size at once. It checks nothing: on broken text the
// counts may be wrong or missing, and the decoding pass, which finds the error, never relies on
// them for more than a first allocation.
std::vector<std::uint32_t> count_elements(std::string_view text) {
    std::vector<std::uint32_t> counts;
    constexpr std::size_t deepest = max_depth + 1;  // the decoding pass stops at this depth
    std::size_t open[deepest];  // indexes into counts of the containers still open
    std::size_t depth = 0;
    char previous = 0;  // the last byte outside strings and white space
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        char c = *p++;
        switch (c) {
            case ' ':
            case '\n':
            case '\r':
            case '\t': continue;
            case '"':
                // The closing quote is the next one not escaped by an odd run of backslashes.
                for (;;) {
                    const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
                    if (q == nullptr) return counts;
                    const char* run = q;
                    while (run > p && run[-1] == '\\') --run;
                    p = q + 1;
                    if ((q - run) % 2 == 0) break;
                }
                break;
            case '[':
            case '{':
                if (depth == deepest) return counts;
                open[depth++] = counts.size();
                counts.push_back(0);
                break;
            case ']':
            case '}':
                if (depth == 0) return counts;
                --depth;
                if (previous != '[' && previous != '{') ++counts[open[depth]];  // the last element
                break;
            case ',':
                if (depth != 0) ++counts[open[depth - 1]];
                break;
            default: break;
        }
        previous = c;
    }
    return counts;
}

// True when one of the eight bytes is a quote, a backslash or below 0x20.
inline bool has_string_stop(std::uint64_t chunk) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::uint64_t below_space = (chunk - ones * 0x20) & ~chunk & highs;
    return (has_zero(chunk ^ (ones * '"')) | has_zero(chunk ^ (ones * '\\')) | below_space) != 0;
}

// Finds repeated names in large objects: open addressing over member indexes (plus one; 0 is a
// free slot), so the index holds no copies of names. Lives only while its object is read.
struct name_index {
    std::vector<std::uint32_t> slots;

    static std::size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

    void insert(const value& object, std::uint32_t index) {
        std::size_t mask = slots.size() - 1;
        std::size_t at = hash(object.name(index)) & mask;
        while (slots[at] != 0) at = (at + 1) & mask;
        slots[at] = index + 1;
    }

    // Sized for `expected` members at most half full; takes in the members read so far.
    void build(const value& object, std::size_t expected) {
        std::size_t size = 64;
        while (size < expected * 2) size *= 2;
        slots.assign(size, 0);
        for (std::size_t i = 0; i < object.member_count(); ++i) insert(object, static_cast<std::uint32_t>(i));
    }

    // The index of the member called `name`, or `fresh` after recording it as that member's index.
    // `expected` is the object's size as counted ahead, so that the index is built once.
    std::size_t find_or_add(const value& object, std::string_view name, std::size_t fresh, std::size_t expected) {
        if ((fresh + 1) * 2 > slots.size()) build(object, std::max(expected, (fresh + 1) * 2));
        std::size_t mask = slots.size() - 1;
        std::size_t at = hash(name) & mask;
        for (; slots[at] != 0; at = (at + 1) & mask)
            if (object.name(slots[at] - 1) == name) return slots[at] - 1;
        slots[at] = static_cast<std::uint32_t>(fresh + 1);
        return fresh;
    }
};

struct parser {
    std::string_view text;
    const std::vector<std::uint32_t>& counts;  // elements of each container, in opening order
    std::size_t pos = 0;
    std::size_t next_count = 0;
    std::string scratch;  // the decoded text of a string with escapes

    parser(std::string_view t, const std::vector<std::uint32_t>& c) : text(t), counts(c) {}

    [[noreturn]] void fail(const char* what, std::size_t at) const { throw parse_error{what, at}; }
    [[noreturn]] void syntax(std::size_t at) const { fail("not valid JSON", at); }

    std::size_t take_count() { return next_count < counts.size() ? counts[next_count++] : 0; }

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

    // `out` is null on entry.
    void parse_value(value& out, int depth) {
        skip_space();
        if (pos >= text.size()) syntax(pos);
        char c = text[pos];
        switch (c) {
            case '{': parse_object(out, depth + 1); return;
            case '[': parse_array(out, depth + 1); return;
            case '"': detail::builder::set_text(out, kind::string, read_string()); return;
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

    void check_room(const value& container) const {
        if (detail::builder::count(container) == detail::max_elements)
            fail("more than 4294967295 elements in one array or object", pos);
    }

    void parse_array(value& out, int depth) {
        if (depth > max_depth) fail("nested more than 512 levels", pos);
        ++pos;  // '['
        std::size_t expected = take_count();
        skip_space();
        if (pos < text.size() && text[pos] == ']') {
            ++pos;
            out = make_array();
            return;
        }
        // The elements are read straight into their final places.
        detail::builder::start_array(out, expected);
        for (;;) {
            check_room(out);
            parse_value(detail::builder::add_item(out), depth);
            skip_space();
            if (pos >= text.size()) syntax(pos);
            if (text[pos] == ',') {
                ++pos;
                continue;
            }
            if (text[pos] == ']') {
                ++pos;
                assert(detail::builder::count(out) == expected);
                return;
            }
            syntax(pos);
        }
    }

    void parse_object(value& out, int depth) {
        if (depth > max_depth) fail("nested more than 512 levels", pos);
        ++pos;  // '{'
        std::size_t expected = take_count();
        skip_space();
        if (pos < text.size() && text[pos] == '}') {
            ++pos;
            out = make_object();
            return;
        }
        detail::builder::start_object(out, expected);
        name_index index;
        for (;;) {
            skip_space();
            if (pos >= text.size() || text[pos] != '"') syntax(pos);
            std::string_view name = read_string();
            std::size_t fresh = out.member_count();
            std::size_t earlier = fresh;
            if (fresh < index_threshold) {
                for (std::size_t i = 0; i < fresh; ++i)
                    if (out.name(i) == name) {
                        earlier = i;
                        break;
                    }
            } else {
                earlier = index.find_or_add(out, name, fresh, expected);
            }
            skip_space();
            if (pos >= text.size() || text[pos] != ':') syntax(pos);
            ++pos;
            if (earlier == fresh) {
                check_room(out);
                parse_value(detail::builder::add_member(out, name), depth);
            } else {
                // A repeated name keeps its first place and takes the latest value.
                value latest;
                parse_value(latest, depth);
                out.member_value(earlier) = std::move(latest);
            }
            skip_space();
            if (pos >= text.size()) syntax(pos);
            if (text[pos] == ',') {
                ++pos;
                continue;
            }
            if (text[pos] == '}') {
                ++pos;
                assert(detail::builder::capacity(out) == expected);
                detail::builder::fit(out);  // repeated names leave room unused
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

    // Reads the string at pos. The result is a view into the text, or into `scratch` when the
    // string has escapes; it stays valid until the next string is read. The text is already known
    // to be valid UTF-8, so plain runs are taken without a second check.
    std::string_view read_string() {
        ++pos;  // opening quote
        const std::size_t n = text.size();
        const std::size_t start = pos;
        skip_plain();
        if (pos < n && text[pos] == '"') return text.substr(start, pos++ - start);
        scratch.assign(text.data() + start, pos - start);
        for (;;) {
            if (pos >= n) syntax(pos);
            char c = text[pos];
            if (c == '"') {
                ++pos;
                return scratch;
            }
            if (c != '\\') syntax(pos);  // raw control character
            std::size_t escape_at = pos;
            if (pos + 1 >= n) syntax(pos + 1);
            char e = text[pos + 1];
            pos += 2;
            switch (e) {
                case '"': scratch += '"'; break;
                case '\\': scratch += '\\'; break;
                case '/': scratch += '/'; break;
                case 'b': scratch += '\b'; break;
                case 'f': scratch += '\f'; break;
                case 'n': scratch += '\n'; break;
                case 'r': scratch += '\r'; break;
                case 't': scratch += '\t'; break;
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
                    append_code_point(scratch, cp);
                    break;
                }
                default: syntax(escape_at + 1);
            }
            std::size_t run = pos;
            skip_plain();
            scratch.append(text.data() + run, pos - run);
        }
    }

    // Moves pos past the bytes that need no decoding: eight at a time while none is a quote, a
    // backslash or a control character.
    void skip_plain() {
        const std::size_t n = text.size();
        while (pos + 8 <= n) {
            std::uint64_t chunk;
            std::memcpy(&chunk, text.data() + pos, 8);
            if (has_string_stop(chunk)) break;
            pos += 8;
        }
        while (pos < n && !string_stops.stop[static_cast<unsigned char>(text[pos])]) ++pos;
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
            detail::builder::set_text(out, kind::integer, number == "-0" ? std::string_view("0") : number);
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
    std::vector<std::uint32_t> counts = count_elements(body);
    parser p{body, counts};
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
