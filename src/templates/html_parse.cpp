#include "templates/html_parse.h"

#if FOLVANE_HAVE_GUMBO

#include <algorithm>
#include <cstdint>
#include <cctype>
#include <new>
#include <optional>
#include <unordered_map>

namespace folvane::templates {

void* html_arena::allocate(std::size_t size) {
    size = (size + 15) & ~static_cast<std::size_t>(15);
    if (size > left) {
        // Blocks grow with the tree, so a large body takes few of them and a small one little memory.
        std::size_t fresh = std::max(size, block_size);
        if (block_size < 8 * 1024 * 1024) block_size *= 2;
        blocks.push_back(std::unique_ptr<char[]>(new char[fresh]));
        next = blocks.back().get();
        left = fresh;
    }
    void* given = next;
    next += size;
    left -= size;
    return given;
}

namespace {

void* arena_allocate(void* userdata, std::size_t size) {
    // Gumbo does not check what it is given: running out of memory ends the parse here.
    return static_cast<html_arena*>(userdata)->allocate(size);
}

void arena_release(void*, void*) {}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != word[i]) return false;
    return true;
}

// A tag read as the HTML tokenizer reads it, from its "<".
struct tag_read {
    std::string name;  // lower case
    bool end = false;
    bool self_closing = false;
    std::size_t stop = std::string_view::npos;  // just after its ">"; npos: the input ends inside it
};

tag_read read_tag(std::string_view text, std::size_t at) {
    tag_read tag;
    std::size_t i = at + 1;
    if (text[i] == '/') {
        tag.end = true;
        ++i;
    }
    while (i < text.size() && !is_space(text[i]) && text[i] != '/' && text[i] != '>') tag.name += lower(text[i++]);
    // The attributes: names, then "=" and a value that may be quoted.
    enum { before_name, name, after_name, before_value, quoted, unquoted, after_quoted } state = before_name;
    char quote = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        switch (state) {
            case before_name:
            case after_name:
                if (is_space(c)) break;
                if (c == '>') {
                    tag.stop = i + 1;
                    return tag;
                }
                if (c == '/') {
                    tag.self_closing = i + 1 < text.size() && text[i + 1] == '>';
                    break;
                }
                if (state == after_name && c == '=') {
                    state = before_value;
                    break;
                }
                state = name;
                break;
            case name:
                if (is_space(c)) state = after_name;
                else if (c == '/') tag.self_closing = i + 1 < text.size() && text[i + 1] == '>', state = before_name;
                else if (c == '=') state = before_value;
                else if (c == '>') {
                    tag.stop = i + 1;
                    return tag;
                }
                break;
            case before_value:
                if (is_space(c)) break;
                if (c == '"' || c == '\'') {
                    quote = c;
                    state = quoted;
                } else if (c == '>') {
                    tag.stop = i + 1;
                    return tag;
                } else {
                    state = unquoted;
                }
                break;
            case quoted:
                if (c == quote) state = after_quoted;
                break;
            case unquoted:
                if (is_space(c)) state = before_name;
                else if (c == '>') {
                    tag.stop = i + 1;
                    return tag;
                }
                break;
            case after_quoted:
                if (c == '>') {
                    tag.stop = i + 1;
                    return tag;
                }
                state = before_name;
                if (c == '/') tag.self_closing = i + 1 < text.size() && text[i + 1] == '>';
                break;
        }
    }
    return tag;
}

// Where a comment, declaration or processing instruction that starts at `at` ends.
std::size_t markup_end(std::string_view text, std::size_t at, bool foreign) {
    if (text.substr(at, 4) == "<!--") {
        std::size_t from = at + 4;
        if (text.substr(from, 1) == ">") return from + 1;
        if (text.substr(from, 2) == "->") return from + 2;
        std::size_t dashes = text.find("-->", from);
        std::size_t bang = text.find("--!>", from);
        std::size_t end = std::min(dashes, bang);
        if (end == std::string_view::npos) return text.size();
        return end + (end == dashes ? 3 : 4);
    }
    if (foreign && text.substr(at, 9) == "<![CDATA[") {
        std::size_t end = text.find("]]>", at + 9);
        return end == std::string_view::npos ? text.size() : end + 3;
    }
    std::size_t end = text.find('>', at);
    return end == std::string_view::npos ? text.size() : end + 1;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_void(std::string_view name) {
    return one_of(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                         "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

bool is_raw_text(std::string_view name) {
    return one_of(name, {"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"});
}

bool closes_paragraph(std::string_view name) {
    return one_of(name, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir",
                         "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main",
                         "menu", "nav", "ol", "p", "search", "section", "summary", "ul", "h1", "h2", "h3", "h4",
                         "h5", "h6", "pre", "listing", "form", "plaintext", "table", "hr", "xmp", "li", "dd",
                         "dt"});
}

bool is_heading(std::string_view name) { return one_of(name, {"h1", "h2", "h3", "h4", "h5", "h6"}); }

// A model of the tree builder's stack of open elements, close enough to bound the depth of the
// tree from above: elements are opened by their start tags and closed by their end tags, by the
// start tags that the HTML5 rules let close them (a new <li>, <p>, <td> ...), within the scopes
// that those rules look in.
class open_elements {
public:
    enum scope { in_scope, button_scope, list_scope, table_scope, scope_count };

    std::size_t depth() const { return entries_.size(); }
    bool foreign() const { return foreign_open_ > 0; }
    bool top_is(std::string_view name) const { return !entries_.empty() && names_[entries_.back().id] == name; }

    // The position of the nearest open element of that name within the scope, or npos.
    std::size_t find(std::string_view name, scope kind) const {
        auto found = ids_.find(std::string(name));
        if (found == ids_.end() || positions_[found->second].empty()) return std::string::npos;
        std::size_t at = positions_[found->second].back();
        std::int64_t boundary = entries_.back().boundary[kind];
        return static_cast<std::int64_t>(at) > boundary ? at : std::string::npos;
    }

    void push(const std::string& name, bool dropped) {
        int id = intern(name);
        entry e{id, dropped, {}};
        for (int kind = 0; kind < scope_count; ++kind) {
            std::int64_t below = entries_.empty() ? -1 : entries_.back().boundary[kind];
            e.boundary[kind] = bounds(name, static_cast<scope>(kind)) ? static_cast<std::int64_t>(entries_.size()) : below;
        }
        positions_[static_cast<std::size_t>(id)].push_back(entries_.size());
        if (name == "svg" || name == "math") ++foreign_open_;
        entries_.push_back(e);
    }

    // Closes everything from the top down to the element at `at`, which it closes too; tells
    // whether that element was left out of the tree.
    bool pop_to(std::size_t at) {
        bool dropped = false;
        while (entries_.size() > at) {
            const entry& e = entries_.back();
            dropped = e.dropped;
            positions_[static_cast<std::size_t>(e.id)].pop_back();
            const std::string& name = names_[static_cast<std::size_t>(e.id)];
            if (name == "svg" || name == "math") --foreign_open_;
            entries_.pop_back();
        }
        return dropped;
    }

private:
    struct entry {
        int id;
        bool dropped;
        std::int64_t boundary[scope_count];  // nearest element at or below that bounds each scope
    };

    static bool bounds(std::string_view name, scope kind) {
        if (kind == table_scope) return one_of(name, {"html", "table", "template"});
        bool base = one_of(name, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template",
                                  "svg", "math", "foreignobject"});
        if (kind == button_scope) return base || name == "button";
        if (kind == list_scope) return base || name == "ol" || name == "ul";
        return base;
    }

    int intern(const std::string& name) {
        auto [it, added] = ids_.emplace(name, static_cast<int>(names_.size()));
        if (added) {
            names_.push_back(name);
            positions_.emplace_back();
        }
        return it->second;
    }

    std::vector<entry> entries_;
    std::unordered_map<std::string, int> ids_;
    std::vector<std::string> names_;
    std::vector<std::vector<std::size_t>> positions_;
    int foreign_open_ = 0;
};

// Start tags that close open elements before they open their own.
void close_implied(open_elements& open, const std::string& name) {
    auto close = [&](std::string_view target, open_elements::scope kind) {
        std::size_t at = open.find(target, kind);
        if (at != std::string::npos) open.pop_to(at);
    };
    if (closes_paragraph(name)) close("p", open_elements::button_scope);
    if (is_heading(name)) {
        for (std::string_view h : {"h1", "h2", "h3", "h4", "h5", "h6"})
            if (open.top_is(h)) close(h, open_elements::in_scope);
    }
    if (name == "li") close("li", open_elements::list_scope);
    if (name == "dd" || name == "dt") {
        close("dd", open_elements::in_scope);
        close("dt", open_elements::in_scope);
    }
    if (name == "a" || name == "nobr" || name == "button") close(name, open_elements::in_scope);
    if (name == "option" && open.top_is("option")) close("option", open_elements::in_scope);
    if (name == "optgroup") {
        if (open.top_is("option")) close("option", open_elements::in_scope);
        if (open.top_is("optgroup")) close("optgroup", open_elements::in_scope);
    }
    if (one_of(name, {"tr", "td", "th", "tbody", "thead", "tfoot"})) {
        close("td", open_elements::table_scope);
        close("th", open_elements::table_scope);
        if (name != "td" && name != "th") close("tr", open_elements::table_scope);
        if (one_of(name, {"tbody", "thead", "tfoot"})) {
            close("tbody", open_elements::table_scope);
            close("thead", open_elements::table_scope);
            close("tfoot", open_elements::table_scope);
        }
    }
}

open_elements::scope end_tag_scope(std::string_view name) {
    if (name == "p") return open_elements::button_scope;
    if (name == "li") return open_elements::list_scope;
    if (one_of(name, {"tr", "td", "th", "tbody", "thead", "tfoot", "table"})) return open_elements::table_scope;
    return open_elements::in_scope;
}

}  // namespace

namespace {

// Stand-ins: three code points of the private use area U+E000 to U+F8FF, numbering the run of
// text that they replace. Gumbo's tree builder takes every character of a text one by one;
// prose handed to it as a few characters per run parses many times faster, and since the tree
// builder only tells white space from other characters, the tree is the same.
constexpr char32_t stand_in_first = 0xE000;
constexpr std::size_t stand_in_base = 0x1900;  // U+E000 to U+F8FF
constexpr std::size_t stand_in_digits = 3;
// Shorter runs are not worth a stand-in.
constexpr std::size_t stand_in_shortest = 6;

void append_utf8(std::string& out, char32_t c) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
}

// The code point of a three-byte sequence at `at` when it is a stand-in digit.
std::optional<std::size_t> stand_in_digit(std::string_view text, std::size_t at) {
    if (at + 3 > text.size()) return std::nullopt;
    auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 != 0xEE && b0 != 0xEF) return std::nullopt;
    char32_t c = static_cast<char32_t>(((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(text[at + 1]) & 0x3F) << 6) |
                                       (static_cast<unsigned char>(text[at + 2]) & 0x3F));
    if (c < stand_in_first || c >= stand_in_first + stand_in_base) return std::nullopt;
    return c - stand_in_first;
}

bool holds_private_use(std::string_view html) {
    for (std::size_t at = html.find_first_of("\xEE\xEF"); at != std::string_view::npos;
         at = html.find_first_of("\xEE\xEF", at + 1))
        if (stand_in_digit(html, at)) return true;
    return false;
}

bool is_text_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f'; }

struct edit {
    std::size_t start;
    std::size_t stop;
    std::string replacement;
};

// Replaces the runs of a text between two tags by stand-ins: runs of characters that the
// tokenizer passes on as they are (no "&" reference, no carriage return, no NUL), less the white
// space at either end.
void stand_in_runs(std::string_view html, std::size_t from, std::size_t to, std::vector<edit>& edits,
                   std::vector<std::string_view>& runs) {
    std::size_t i = from;
    while (i < to) {
        std::size_t end = i;
        while (end < to && html[end] != '&' && html[end] != '\r' && html[end] != '\0') ++end;
        std::size_t first = i;
        while (first < end && is_text_space(html[first])) ++first;
        std::size_t last = end;
        while (last > first && is_text_space(html[last - 1])) --last;
        if (last - first >= stand_in_shortest && runs.size() < stand_in_base * stand_in_base * stand_in_base) {
            std::string code;
            std::size_t number = runs.size();
            std::size_t digits[stand_in_digits];
            for (std::size_t d = stand_in_digits; d-- > 0;) {
                digits[d] = number % stand_in_base;
                number /= stand_in_base;
            }
            for (std::size_t d : digits) append_utf8(code, stand_in_first + static_cast<char32_t>(d));
            edits.push_back({first, last, std::move(code)});
            runs.push_back(html.substr(first, last - first));
        }
        // A reference stays as it is, with its name.
        i = end + 1;
        if (end < to && html[end] == '&')
            while (i < to && (std::isalnum(static_cast<unsigned char>(html[i])) != 0 || html[i] == '#' || html[i] == ';')) ++i;
    }
}

// What gumbo reads: the body with the tags nested too deep left out and, when `runs` is given,
// the runs of text as stand-ins.
std::string prepare_html(std::string_view html, std::size_t limit, std::vector<std::string_view>* runs) {
    open_elements open;
    std::vector<edit> edits;
    // Inside these the tokenizer's states follow the tree builder in ways that this scan does not
    // follow: from there on the text goes to gumbo as it is.
    bool stand_ins = runs != nullptr && !holds_private_use(html);

    std::size_t i = 0;
    auto text_until = [&](std::size_t end) {
        if (stand_ins && end > i) stand_in_runs(html, i, end, edits, *runs);
    };
    while (i < html.size()) {
        std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos || lt + 1 >= html.size()) {
            text_until(html.size());
            break;
        }
        char next = html[lt + 1];
        bool end_tag = next == '/';
        if (next == '!' || next == '?' || (end_tag && lt + 2 < html.size() && !is_alpha(html[lt + 2]))) {
            text_until(lt);
            i = markup_end(html, lt, open.foreign());
            continue;
        }
        if (!is_alpha(end_tag ? (lt + 2 < html.size() ? html[lt + 2] : ' ') : next)) {
            // A "<" that starts nothing is text.
            text_until(lt);
            i = lt + 1;
            continue;
        }
        text_until(lt);
        tag_read tag = read_tag(html, lt);
        if (tag.stop == std::string_view::npos) break;
        i = tag.stop;

        if (tag.end) {
            if (tag.name == "br") continue;
            std::size_t at = open.find(tag.name, end_tag_scope(tag.name));
            if (at != std::string::npos && open.pop_to(at)) edits.push_back({lt, tag.stop, {}});
            continue;
        }
        if (one_of(tag.name, {"svg", "math", "select", "script", "plaintext"})) stand_ins = false;
        if (one_of(tag.name, {"html", "body", "head", "frameset", "frame"})) continue;
        bool foreign = open.foreign();
        if (!foreign) close_implied(open, tag.name);
        if ((!foreign && is_void(tag.name)) || (foreign && tag.self_closing)) continue;

        bool raw = !foreign && (is_raw_text(tag.name) || tag.name == "plaintext");
        // Raw text elements nest nothing: they are kept whatever the depth, so that their text
        // is never read as markup.
        bool dropped = !raw && open.depth() >= limit;
        if (dropped) edits.push_back({lt, tag.stop, {}});
        open.push(tag.name, dropped);
        if (!raw) continue;
        if (tag.name == "plaintext") break;
        // Up to the end tag of the same name.
        std::size_t end = i;
        for (;;) {
            end = html.find("</", end);
            if (end == std::string_view::npos) break;
            std::size_t after = end + 2 + tag.name.size();
            if (starts_with_nocase(html, end + 2, tag.name) &&
                (after >= html.size() || is_space(html[after]) || html[after] == '/' || html[after] == '>'))
                break;
            end += 2;
        }
        if (end == std::string_view::npos) break;
        i = end;
    }

    if (edits.empty()) return std::string(html);
    std::string kept;
    kept.reserve(html.size());
    std::size_t done = 0;
    for (const edit& e : edits) {
        kept.append(html.substr(done, e.start - done));
        kept.append(e.replacement);
        done = e.stop;
    }
    kept.append(html.substr(done));
    return kept;
}

// The text with its stand-ins replaced by the runs they stand for; nullopt when it has none.
std::optional<std::string> expand_stand_ins(std::string_view text, const std::vector<std::string_view>& runs) {
    std::size_t at = text.find_first_of("\xEE\xEF");
    if (at == std::string_view::npos) return std::nullopt;
    std::string out;
    std::size_t done = 0;
    for (; at != std::string_view::npos; at = text.find_first_of("\xEE\xEF", at)) {
        std::size_t number = 0;
        bool whole = true;
        for (std::size_t d = 0; d < stand_in_digits && whole; ++d) {
            std::optional<std::size_t> digit = stand_in_digit(text, at + 3 * d);
            whole = digit.has_value();
            if (whole) number = number * stand_in_base + *digit;
        }
        if (!whole || number >= runs.size()) {
            ++at;
            continue;
        }
        out.append(text.substr(done, at - done));
        out.append(runs[number]);
        at += 3 * stand_in_digits;
        done = at;
    }
    if (done == 0) return std::nullopt;
    out.append(text.substr(done));
    return out;
}

}  // namespace

std::string limit_html_depth(std::string_view html, std::size_t limit) { return prepare_html(html, limit, nullptr); }

std::unique_ptr<html_tree> parse_html_body(std::string_view html) {
    auto tree = std::make_unique<html_tree>();
    std::vector<std::string_view> runs;
    tree->source = prepare_html(html, html_depth_limit, &runs);
    tree->options = kGumboDefaultOptions;
    tree->options.allocator = arena_allocate;
    tree->options.deallocator = arena_release;
    tree->options.userdata = &tree->arena;
    // Parse errors are of no use here, and recording them costs time and memory.
    tree->options.max_errors = 0;
    tree->options.fragment_context = GUMBO_TAG_BODY;
    tree->output = gumbo_parse_with_options(&tree->options, tree->source.data(), tree->source.size());
    if (runs.empty()) return tree;

    // The texts as the body wrote them, and their source forms too.
    std::vector<GumboNode*> stack{tree->output->root};
    while (!stack.empty()) {
        GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            const GumboVector& children = node->v.element.children;
            for (unsigned i = 0; i < children.length; ++i) stack.push_back(static_cast<GumboNode*>(children.data[i]));
            continue;
        }
        if (node->type != GUMBO_NODE_TEXT && node->type != GUMBO_NODE_WHITESPACE && node->type != GUMBO_NODE_CDATA)
            continue;
        GumboText& text = node->v.text;
        if (std::optional<std::string> expanded = expand_stand_ins(text.text, runs)) {
            tree->texts.push_back(std::move(*expanded));
            text.text = tree->texts.back().c_str();
        }
        if (text.original_text.data != nullptr) {
            std::string_view original(text.original_text.data, text.original_text.length);
            if (std::optional<std::string> expanded = expand_stand_ins(original, runs)) {
                tree->texts.push_back(std::move(*expanded));
                text.original_text.data = tree->texts.back().data();
                text.original_text.length = tree->texts.back().size();
            }
        }
    }
    return tree;
}

std::string element_name(const GumboElement& element) {
    if (element.tag != GUMBO_TAG_UNKNOWN) {
        if (element.tag_namespace == GUMBO_NAMESPACE_SVG) {
            GumboStringPiece original = element.original_tag;
            gumbo_tag_from_original_text(&original);
            if (const char* svg = gumbo_normalize_svg_tagname(&original)) return svg;
        }
        return gumbo_normalized_tagname(element.tag);
    }
    GumboStringPiece original = element.original_tag;
    gumbo_tag_from_original_text(&original);
    std::string name(original.data == nullptr ? "" : std::string(original.data, original.length));
    if (element.tag_namespace == GUMBO_NAMESPACE_SVG) {
        if (const char* svg = gumbo_normalize_svg_tagname(&original)) return svg;
        return name;
    }
    if (element.tag_namespace == GUMBO_NAMESPACE_MATHML) return name;
    std::transform(name.begin(), name.end(), name.begin(), lower);
    return name;
}

}  // namespace folvane::templates

#endif
