/*
 * Rewrites text for the syntax it is about to stand in, and finds and fills the places in a page
 * where it goes. Each of the four escapers builds a new string in one pass over the bytes, and
 * filtered_value picks among them by enum value. fill_placeholder first collects the positions of
 * the forms, then asks for their values, then copies text and values into one buffer. Its
 * plain-value overload reaches the escapers through a callback; the callback overload leaves any
 * transformation to its caller.
 */
#include "templates/placeholder_filters.h"

#include <algorithm>

namespace folvane::templates {

namespace {

// Indexed by the numeric value of placeholder_filter, so the order must follow the enum:
// fill_placeholder casts an index straight back to a filter. The searches start at 1, so entry 0
// is never compared with page text.
constexpr std::array<std::string_view, filter_count> filter_names = {"", "html", "json", "url", "markdown"};

const char hex_upper[] = "0123456789ABCDEF";
const char hex_lower[] = "0123456789abcdef";

// Plain range tests do not depend on the locale and accept a negative char, which a UTF-8 byte
// above 0x7F is where char is signed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

}  // namespace

// The byte at `at` is taken to be '&' without a check; the scan begins after it.
bool starts_character_reference(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        if (hex) ++i;
        std::size_t digits = i;
        while (i < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[i])) != 0 : is_digit(text[i])))
            ++i;
        // At least one digit and the semicolon are required: "&#;" and "&#12" fail, "&#x7b;"
        // passes.
        return i > digits && i < text.size() && text[i] == ';';
    }
    std::size_t name = i;
    while (i < text.size() && is_alnum(text[i])) ++i;
    // The first character must be a letter, so "&1;" fails. Names are not looked up: "&foo;"
    // counts just as "&copy;" does.
    return i > name && is_alpha(text[name]) && i < text.size() && text[i] == ';';
}

std::string html_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // Each input byte is seen once, so the '&' of an inserted reference is not escaped again. An
    // "&amp;" already in the input does become "&amp;amp;".
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The escape for the three-byte form at `at` when it is U+2028, U+2029, U+FFFE or U+FFFF.
const char* escaped_separator_or_noncharacter(std::string_view text, std::size_t at) {
    if (at + 2 >= text.size()) return nullptr;
    auto b0 = static_cast<unsigned char>(text[at]);
    auto b1 = static_cast<unsigned char>(text[at + 1]);
    auto b2 = static_cast<unsigned char>(text[at + 2]);
    if (b0 == 0xE2 && b1 == 0x80 && b2 == 0xA8) return "\\u2028";
    if (b0 == 0xE2 && b1 == 0x80 && b2 == 0xA9) return "\\u2029";
    if (b0 == 0xEF && b1 == 0xBF && b2 == 0xBE) return "\\ufffe";
    if (b0 == 0xEF && b1 == 0xBF && b2 == 0xBF) return "\\uffff";
    return nullptr;
}

std::string json_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2 + text.size() / 8);
    out += '"';
    auto unicode_escape = [&out](unsigned value) {
        out += "\\u00";
        out += hex_lower[(value >> 4) & 0xF];
        out += hex_lower[value & 0xF];
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        // `continue` here moves the outer loop to the next byte; only `break` reaches the range
        // tests below.
        switch (byte) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case 0x08: out += "\\b"; continue;
            case 0x09: out += "\\t"; continue;
            case 0x0A: out += "\\n"; continue;
            case 0x0C: out += "\\f"; continue;
            case 0x0D: out += "\\r"; continue;
            default: break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            unicode_escape(byte);
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F: YAML reads these raw as breaks or refuses them.
            unicode_escape(static_cast<unsigned char>(text[++i]));
        } else if (auto wide = escaped_separator_or_noncharacter(text, i)) {
            // U+2028, U+2029: YAML reads them as line breaks; U+FFFE, U+FFFF: YAML refuses them.
            out += wide;
            // Skips two bytes of the three; the loop's own increment takes the last.
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
    return out;
}

std::string percent_encoded(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 2);
    for (char c : text) {
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            // Without the unsigned cast a negative char would index outside the hex table. The two
            // bytes C3 A9 become "%C3%A9".
            auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex_upper[byte >> 4];
            out += hex_upper[byte & 0xF];
        }
    }
    return out;
}

std::string markdown_escaped(std::string_view text) {
    auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    // [first, last) is the text without its outer blanks. For a text of blanks alone both equal
    // its size, so each blank is written as a reference.
    std::size_t first = 0;
    while (first < text.size() && is_blank(text[first])) ++first;
    std::size_t last = text.size();
    while (last > first && is_blank(text[last - 1])) --last;

    std::string out;
    out.reserve(text.size() + text.size() / 4 + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Spaces at either end would indent a code block, or end a line with a hard break.
        if (i < first || i >= last) {
            out += c == ' ' ? "&#32;" : "&#9;";
            continue;
        }
        switch (c) {
            // With breaks written as references the value stays on one source line, so the
            // line-start cases below need to look only at `first`: in "a\n# b" the '#' needs no
            // backslash.
            case '\n': out += "&#10;"; continue;
            case '\r': out += "&#13;"; continue;
            case '\\': case '`': case '*': case '_': case '[': case ']': case '<': case '>': case '|': case '~':
                out += '\\';
                out += c;
                continue;
            case '&':
                // "AT&T" keeps its bare ampersand, while "&amp;" becomes "\&amp;" and so shows as
                // typed.
                if (starts_character_reference(text, i)) out += '\\';
                out += c;
                continue;
            case '#': {
                // A heading's marker at the start, or its closing run at the end.
                bool closing = text.find_first_not_of("# \t", i) >= last;
                // In "C#" the run reaches the end and is escaped; in "a # b" the search stops at
                // 'b', before `last`, and the '#' stays bare.
                if (i == first || closing) out += '\\';
                out += c;
                continue;
            }
            case '-': case '+': case '=':
                // At the start of a line these could open a list, draw a rule or underline a
                // heading; further in they are ordinary text.
                if (i == first) out += '\\';
                out += c;
                continue;
            case '.': case ')': {
                // "1986. A great year" must not start a numbered list.
                bool number_first = i > first && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(first),
                                                              text.begin() + static_cast<std::ptrdiff_t>(i), is_digit);
                // The test i > first matters because all_of is true for an empty range, which
                // would escape a leading '.' too. "1986." becomes "1986\.", while "v1.2" is
                // unchanged.
                if (number_first) out += '\\';
                out += c;
                continue;
            }
            default: out += c;
        }
    }
    return out;
}

std::string filtered_value(std::string_view value, placeholder_filter filter) {
    switch (filter) {
        case placeholder_filter::html: return html_escaped(value);
        case placeholder_filter::json: return json_quoted(value);
        case placeholder_filter::url: return percent_encoded(value);
        case placeholder_filter::markdown: return markdown_escaped(value);
        case placeholder_filter::none: break;
    }
    return std::string(value);
}

std::array<std::string, filter_count> placeholder_forms(std::string_view name) {
    std::array<std::string, filter_count> forms;
    for (std::size_t f = 0; f < filter_count; ++f) {
        forms[f] = "{{";
        forms[f] += name;
        if (f != 0) {
            forms[f] += '|';
            forms[f] += filter_names[f];
        }
        forms[f] += "}}";
    }
    return forms;
}

bool holds_filtered_form(std::string_view text, std::string_view name) {
    // One scan of what may be a page of many megabytes, then a look at each rare candidate.
    std::string opening = "{{";
    opening += name;
    opening += '|';
    for (std::size_t at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1)) {
        std::string_view rest = text.substr(at + opening.size());
        // The second substr runs only after the name has matched, so its start cannot lie past the
        // end of `rest`, which would throw.
        for (std::size_t f = 1; f < filter_count; ++f)
            if (rest.substr(0, filter_names[f].size()) == filter_names[f] &&
                rest.substr(filter_names[f].size(), 2) == "}}")
                return true;
    }
    return false;
}

bool holds_markdown_filter(std::string_view text, const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return text.find("{{" + name + "|markdown}}") != std::string_view::npos;
    });
}

std::optional<std::string> fill_placeholder(std::string_view text, std::string_view name, const form_value& value,
                                            std::size_t limit) {
    const std::string opening = "{{" + std::string(name);
    // Which form, if any, stands at `at` (which starts with the opening), and how long it is.
    auto form_at = [&](std::size_t at, placeholder_filter& filter) -> std::size_t {
        std::string_view rest = text.substr(at + opening.size());
        // The opening for "a" is also found in "{{ab}}"; what follows it decides, and a length of
        // 0 means no form stands here.
        if (rest.substr(0, 2) == "}}") {
            filter = placeholder_filter::none;
            return opening.size() + 2;
        }
        if (rest.empty() || rest[0] != '|') return 0;
        for (std::size_t f = 1; f < filter_count; ++f) {
            std::string_view filter_name = filter_names[f];
            if (rest.substr(1, filter_name.size()) == filter_name && rest.substr(1 + filter_name.size(), 2) == "}}") {
                filter = static_cast<placeholder_filter>(f);
                // The 3 counts '|' and "}}": for "{{a|url}}" that is 3 + 3 + 3 = 9 bytes.
                return opening.size() + filter_name.size() + 3;
            }
        }
        return 0;
    };

    struct hit {
        std::size_t at;
        std::size_t length;
        placeholder_filter filter;
    };
    std::vector<hit> hits;
    for (std::size_t at = text.find(opening); at != std::string_view::npos;) {
        placeholder_filter filter = placeholder_filter::none;
        std::size_t length = form_at(at, filter);
        if (length == 0) {
            at = text.find(opening, at + 1);
            continue;
        }
        hits.push_back({at, length, filter});
        // Resuming after the whole form keeps the hits in ascending order without overlap, which
        // the copying below relies on.
        at = text.find(opening, at + length);
    }
    // Without a hit the callback is never called.
    if (hits.empty()) {
        if (text.size() > limit) return std::nullopt;
        return std::string(text);
    }

    // Each form's value once; the total size is known before anything is built.
    std::array<std::optional<std::string_view>, filter_count> values;
    // Each hit takes off its form and adds its value: "Hi {{a}}!" has 9 bytes and, filled with
    // "Bob", 9 - 5 + 3 = 7.
    std::size_t size = text.size();
    for (const hit& h : hits) {
        auto& v = values[static_cast<std::size_t>(h.filter)];
        // Only a view is kept, so the text behind it must stay alive and unchanged until the
        // result is built, even while other forms are asked for.
        if (!v) v = value(h.filter);
        size -= h.length;
        if (v->size() > limit || size > limit - v->size()) return std::nullopt;
        size += v->size();
    }
    std::string result;
    result.reserve(size);
    // `done` is the end of the input already dealt with; the text between it and the next hit is
    // copied as it is.
    std::size_t done = 0;
    for (const hit& h : hits) {
        result.append(text.substr(done, h.at - done));
        result.append(*values[static_cast<std::size_t>(h.filter)]);
        done = h.at + h.length;
    }
    result.append(text.substr(done));
    return result;
}

std::optional<std::string> fill_placeholder(std::string_view text, std::string_view name, std::string_view value,
                                            std::size_t limit) {
    // One string per filter, alive until the call below returns: with a single shared buffer, a
    // second form would overwrite the text that the first view refers to.
    std::array<std::string, filter_count> storage;
    return fill_placeholder(
        text, name,
        [&](placeholder_filter filter) -> std::string_view {
            // The unfiltered form passes the caller's own text on without a copy.
            if (filter == placeholder_filter::none) return value;
            std::string& kept = storage[static_cast<std::size_t>(filter)];
            kept = filtered_value(value, filter);
            return kept;
        },
        limit);
}

}  // namespace folvane::templates
