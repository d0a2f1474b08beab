/*
 * Converts an HTML body to Markdown and keeps as HTML what Markdown cannot say. The body is parsed
 * into a gumbo tree; markdown_writer walks its blocks and writes them line by line behind the
 * prefixes of the open lists and quotes. Each paragraph, heading and table cell gets its own
 * inline_writer, which collects pieces of text and joins them once the characters around each
 * delimiter are known. Whatever a step cannot express goes to html_writer instead. The writers
 * share one guard, which tells them which characters must be written in an escaped form so that
 * certain texts do not appear literally.
 */
#include "templates/markdown.h"

#if FOLVANE_HAVE_GUMBO
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "templates/html_parse.h"
#include "templates/placeholder_filters.h"

namespace folvane::templates {

namespace {

// ---- Nodes -------------------------------------------------------------------------------------

bool is_element(const GumboNode* node) {
    // Gumbo gives a template element a node type of its own but stores it in v.element like the
    // others, so both types may be read through that member.
    return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Comments also keep their content in v.text, yet they are not text here: the writers drop them
// and remember the gap they leave.
bool is_text(const GumboNode* node) {
    return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// The type test has to come first: v is a union, and for a text node the namespace field would be
// read out of unrelated data.
bool is_html(const GumboNode* node) {
    return is_element(node) && node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

// GUMBO_TAG_LAST stands for "not an HTML element", so the result can be compared or switched on
// for text, comments and SVG nodes too: an SVG "a" does not match GUMBO_TAG_A.
GumboTag tag_of(const GumboNode* node) { return is_html(node) ? node->v.element.tag : GUMBO_TAG_LAST; }

// Precondition: the node is an element. Nothing is checked here, and the children of a text node
// would be garbage from the union.
const GumboVector& children(const GumboNode* node) { return node->v.element.children; }

// Gumbo's vectors hold untyped pointers, hence the cast; i must be below children(node).length.
const GumboNode* child(const GumboNode* node, unsigned i) {
    return static_cast<const GumboNode*>(children(node).data[i]);
}

// Null when the element has no such attribute, which callers must test for. The node must be an
// element.
const GumboAttribute* attribute(const GumboNode* node, const char* name) {
    return gumbo_get_attribute(&node->v.element.attributes, name);
}

// The view borrows the tree's own string and is valid as long as the tree lives, so the writers
// can hold on to it between nodes.
std::string_view text_of(const GumboNode* node) { return node->v.text.text; }

// An empty text counts as blank. A no-break space does not: its bytes C2 A0 are not in this list,
// so a paragraph that holds just one still counts as visible.
bool is_blank_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    });
}

// Nothing visible: whitespace and comments.
bool is_ignorable(const GumboNode* node) {
    return node->type == GUMBO_NODE_COMMENT || (is_text(node) && is_blank_text(text_of(node)));
}

// Elements that have neither content nor an end tag; both writers stop after the start tag for
// them. The test is meant for HTML elements alone, since an SVG element with an equal tag value
// still needs its end tag.
bool is_void_html(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND:
        case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED: case GUMBO_TAG_FRAME: case GUMBO_TAG_HR:
        case GUMBO_TAG_IMAGE: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN: case GUMBO_TAG_LINK:
        case GUMBO_TAG_META: case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
            return true;
        default: return false;
    }
}

// Elements whose text the HTML parser reads raw: entities and tags mean nothing inside.
bool has_raw_text(GumboTag tag) {
    // Escaping inside these would change what they hold, so html_writer copies their text
    // unescaped, and inline_writer refuses to turn them into Markdown once they have content.
    switch (tag) {
        case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT:
            return true;
        default: return false;
    }
}

// Elements whose text keeps its white space.
bool keeps_white_space(GumboTag tag) {
    // For these html_writer keeps a line feed on an otherwise blank line as a character reference,
    // where elsewhere it would turn it into a space.
    return tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_TEXTAREA || tag == GUMBO_TAG_LISTING;
}

// ---- Markdown syntax helpers ---------------------------------------------------------------------

bool is_ascii_punct(unsigned char c) {
    // The four ranges between the ASCII digits and letters: "!" to "/", ":" to "@", "[" to the
    // backtick, and "{" to "~". Just these characters can be escaped with a backslash in Markdown.
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Compared by hand rather than with the C library's functions: the answer does not depend on the
// locale, and the bytes of multi-byte characters, negative where char is signed, are simply no
// letters.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// CommonMark takes a tag for HTML only if its name is a letter followed by letters, digits or
// hyphens. A name such as "o:p" fails on the colon; callers then drop the tag and write its
// content in its place.
bool valid_tag_name(std::string_view name) {
    if (name.empty() || !is_alpha(name[0])) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_alnum(c) || c == '-'; });
}

// One attribute name that CommonMark cannot read makes it show the whole tag as text. html_writer
// therefore leaves out an attribute such as "@click" and keeps the rest of the tag.
bool valid_attribute_name(std::string_view name) {
    if (name.empty() || !(is_alpha(name[0]) || name[0] == '_' || name[0] == ':')) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_alnum(c) || c == '_' || c == '.' || c == ':' || c == '-'; });
}

// Names that start an HTML block at the start of a line, even in the middle of a paragraph.
bool starts_html_block(std::string_view name) {
    // The last four names open blocks that run on to their end tag; the blocks of the others end
    // at the next blank line.
    static constexpr std::string_view names[] = {
        "address", "article", "aside", "base", "basefont", "blockquote", "body", "caption", "center", "col",
        "colgroup", "dd", "details", "dialog", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure",
        "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hr",
        "html", "iframe", "legend", "li", "link", "main", "menu", "menuitem", "nav", "noframes", "ol",
        "optgroup", "option", "p", "param", "search", "section", "source", "summary", "table", "tbody", "td",
        "tfoot", "th", "thead", "title", "tr", "track", "ul", "script", "pre", "style", "textarea"};
    // CommonMark compares these names without regard to case, and SVG names arrive in mixed case.
    std::string lowered(name);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return std::find(std::begin(names), std::end(names), lowered) != std::end(names);
}

// The one code point that starts at `at` (replacement character for a broken sequence).
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t& length) {
    // Precondition: at is below text.size(), as the lead byte is read unchecked.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b = byte(at);
    // One byte is the answer for ASCII and for broken input alike, so a caller that moves on by
    // length always makes progress.
    length = 1;
    if (b < 0x80) return b;
    // The lead byte tells the length of the sequence. A stray continuation byte (80 to BF) ends up
    // with 1 and becomes the replacement character, as does a sequence cut off by the end of the
    // text.
    std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need == 1 || at + need > text.size()) return 0xFFFD;
    // The mask leaves the payload bits of the lead byte. For C3 A9: need is 2, the mask 7F shifted
    // right by 2 is 1F, so the value starts as 3; the loop makes it 3 * 64 + 29 hex, which is E9,
    // an "e" with an acute accent.
    char32_t value = b & (0x7F >> need);
    for (std::size_t i = 1; i < need; ++i) value = (value << 6) | (byte(at + i) & 0x3F);
    length = need;
    return value;
}

char32_t code_point_before(std::string_view text) {
    // Nothing before counts as the start of a line, which classify() takes for white space.
    if (text.empty()) return U'\n';
    // Walks back over continuation bytes to the byte where the last code point starts; for C3 A9
    // from index 1 to index 0.
    std::size_t at = text.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    std::size_t length = 0;
    return code_point_at(text, at, length);
}

// The three kinds of neighbour that decide whether a delimiter run can open or close emphasis.
// Letters, digits and symbols beyond ASCII, such as the euro sign, are "other".
enum class char_class { space, punct, other };

// As CommonMark classes the characters beside a run of "*", "_" or "~".
char_class classify(char32_t c) {
    // Tested by hand because Unicode files tabs and line ends under control characters, not under
    // space separators, so the ICU lookup below would miss them.
    if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r') return char_class::space;
    // ASCII has its own answer since CommonMark counts signs such as "+" and "$" as punctuation,
    // while Unicode calls them symbols.
    if (c < 0x80) return is_ascii_punct(static_cast<unsigned char>(c)) ? char_class::punct : char_class::other;
    int type = u_charType(static_cast<UChar32>(c));
    // Includes the no-break space: emphasis cannot open right in front of one.
    if (type == U_SPACE_SEPARATOR) return char_class::space;
    switch (type) {
        case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
        case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION: case U_OTHER_PUNCTUATION:
            return char_class::punct;
        default: return char_class::other;
    }
}

// Whether a run can open emphasis. Between "a" and "(" it cannot: punctuation follows and a letter
// stands before. With a space before, the same "(" is fine.
bool left_flanking(char_class before, char_class after) {
    return after != char_class::space &&
           (after != char_class::punct || before == char_class::space || before == char_class::punct);
}

// The mirror image, for closing. Between "." and "b" a run cannot close, between "." and a space
// it can.
bool right_flanking(char_class before, char_class after) {
    return before != char_class::space &&
           (before != char_class::punct || after == char_class::space || after == char_class::punct);
}

// Decimal form, for instance "&#42;" for an asterisk. The number and the signs around it are ASCII
// whatever the code point is.
void append_reference(std::string& out, char32_t c) {
    out += "&#";
    out += std::to_string(static_cast<std::uint32_t>(c));
    out += ';';
}

// ---- Text that later passes must not see ----------------------------------------------------------

// For each byte of a decoded text: whether it must be written so that no guarded text appears
// literally, because the source kept it from the later passes with character references.
using text_marks = std::vector<bool>;

// Which bytes of `decoded` the character references of `source` produced. Literal characters
// must match one for one; a reference's output ends where the literal text after it resumes.
bool align_references(std::string_view decoded, std::string_view source, std::vector<bool>& from_reference) {
    // Walks both texts in step: i in the source, j in the decoded text. from_reference must come
    // in with one false entry per decoded byte. False as a result means that the two could not be
    // matched, and the entries set so far are then of no use.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < source.size()) {
        char c = source[i];
        if (c == '\r') {
            // Line ends are normalised to "\n".
            if (j >= decoded.size() || decoded[j] != '\n') return false;
            // A carriage return with a line feed is one line end, so two source bytes answer to
            // one decoded byte.
            i += i + 1 < source.size() && source[i + 1] == '\n' ? 2 : 1;
            ++j;
            continue;
        }
        if (c != '&') {
            if (j >= decoded.size() || decoded[j] != c) return false;
            ++i;
            ++j;
            continue;
        }
        // The longest reference-shaped run: "&#x1F600;", "&amp;", "&notit;" ...
        std::size_t end = i + 1;
        // Takes in an optional "#", an optional "x", then letters and digits, then an optional
        // ";". Whether this is a reference is not known yet; the decoded text decides.
        if (end < source.size() && source[end] == '#') {
            ++end;
            if (end < source.size() && (source[end] == 'x' || source[end] == 'X')) ++end;
        }
        while (end < source.size() && is_alnum(source[end])) ++end;
        if (end < source.size() && source[end] == ';') ++end;
        std::string_view shape = source.substr(i, end - i);
        // In "AT&T" the shape is "&T", and the decoded text has the same two characters at this
        // place, so nothing was decoded.
        if (decoded.substr(j, shape.size()) == shape) {
            // Not a reference after all: it stands as written.
            i = end;
            j += shape.size();
            continue;
        }
        // A reference: its output (one or two code points, up to 8 bytes), then possibly the rest
        // of a name that only began with a known one, then the literal text that follows.
        std::size_t next = source.find('&', end);
        // At most 16 bytes, and none beyond the next "&": what follows there may be another
        // reference, whose output is not known here.
        std::string_view after = source.substr(end, std::min<std::size_t>(16, (next == std::string_view::npos ? source.size() : next) - end));
        bool found = false;
        // Takes the whole shape for the reference first and then ever shorter beginnings of it;
        // for each, the smallest output that lets the following text fit wins. For "&lt;b" decoded
        // as "<b": the text after is "b", one byte of output leaves "b", so byte 0 is marked and j
        // moves to 1.
        for (std::size_t consumed = end; consumed > i + 1 && !found; --consumed) {
            std::string_view rest = source.substr(consumed, end - consumed);
            for (std::size_t produced = 1; produced <= 8 && j + produced <= decoded.size(); ++produced) {
                std::string_view tail = decoded.substr(j + produced);
                // The order of the two tests matters: the first proves that tail is at least as
                // long as rest, without which the second substr would throw.
                if (tail.substr(0, rest.size()) == rest && tail.substr(rest.size(), after.size()) == after) {
                    for (std::size_t k = j; k < j + produced; ++k) from_reference[k] = true;
                    j += produced + rest.size();
                    i = end;
                    found = true;
                    break;
                }
            }
        }
        if (!found) return false;
    }
    // Decoded text left over means that the match went wrong somewhere.
    return j == decoded.size();
}

// Knows the texts that must not turn up literally in the output unless they stood literally in the
// source. It answers three questions for the writers: which bytes of a text to disguise (marks),
// whether two texts would form a guarded one when a comment between them is dropped (joins), and
// whether a guarded text occurs at all (occurs).
class guard {
public:
    explicit guard(const std::vector<std::string>& guarded) : guarded_(guarded) {
        for (std::size_t g = 0; g < guarded_.size(); ++g) {
            // Keeps each text to one entry per byte value however often the byte repeats: "aab" is
            // listed once under "a" and once under "b".
            bool seen[256] = {};
            for (char c : guarded_[g]) {
                auto byte = static_cast<unsigned char>(c);
                if (!seen[byte]) by_byte_[byte].push_back(g);
                seen[byte] = true;
            }
        }
    }

    // Marks for a decoded text whose source form is given; empty when nothing needs marking.
    text_marks marks(std::string_view decoded, std::string_view source) const {
        // With nothing to guard there is nothing to mark. The same goes for a source without "&":
        // it holds no reference, so a guarded text in it was written literally and has to stay so.
        if (guarded_.empty()) return {};
        if (source.find('&') == std::string_view::npos) return {};
        std::vector<bool> from_reference(decoded.size(), false);
        // When the texts do not align, each byte counts as produced by a reference. That may
        // disguise more than needed, but the reader sees the same characters.
        if (!align_references(decoded, source, from_reference)) from_reference.assign(decoded.size(), true);
        // Only the guarded texts that hold a character which a reference produced can be kept.
        bool produced[256] = {};
        // Collects the byte values that references produced, so that guarded texts without one of
        // them need not be searched for at all.
        for (std::size_t k = 0; k < decoded.size(); ++k)
            if (from_reference[k]) produced[static_cast<unsigned char>(decoded[k])] = true;
        std::vector<bool> candidate(guarded_.size(), false);
        for (int byte = 0; byte < 256; ++byte)
            if (produced[byte])
                for (std::size_t g : by_byte_[byte]) candidate[g] = true;
        text_marks marks;
        for (std::size_t g = 0; g < guarded_.size(); ++g) {
            const std::string& text = guarded_[g];
            if (text.empty() || !candidate[g]) continue;
            // Moves on by one byte, not by the length of the match, so overlapping occurrences are
            // found: "aa" in "aaa" at 0 and at 1.
            for (std::size_t at = decoded.find(text); at != std::string_view::npos; at = decoded.find(text, at + 1)) {
                bool kept = false;
                // One byte from a reference is enough to have kept the text apart; only such bytes
                // get marked. With "{{x}}" guarded and "{&#123;x}}" in the source, the decoded
                // text is "{{x}}" and byte 1 alone is marked.
                for (std::size_t k = at; k < at + text.size(); ++k) kept = kept || from_reference[k];
                if (!kept) continue;
                if (marks.empty()) marks.assign(decoded.size(), false);
                for (std::size_t k = at; k < at + text.size(); ++k)
                    if (from_reference[k]) marks[k] = true;
            }
        }
        return marks;
    }

    // Whether a guarded text would run across the place where two texts meet that the body kept
    // apart (with a comment, which the conversion drops).
    bool joins(std::string_view before, std::string_view after) const {
        for (const std::string& text : guarded_) {
            // Tries each split into two non-empty halves, the first at the end of one text and the
            // second at the start of the other. A guarded text of one byte cannot be split, so the
            // loop skips it.
            for (std::size_t k = 1; k < text.size(); ++k) {
                std::string_view head(text.data(), k);
                std::string_view tail(text.data() + k, text.size() - k);
                if (before.size() >= head.size() && before.substr(before.size() - head.size()) == head &&
                    after.substr(0, tail.size()) == tail)
                    return true;
            }
        }
        return false;
    }

    // Whether a guarded text occurs in the text at all.
    bool occurs(std::string_view text) const {
        // Empty guarded texts are passed over: find() would report them in whatever text is
        // searched.
        return std::any_of(guarded_.begin(), guarded_.end(),
                           [&](const std::string& g) { return !g.empty() && text.find(g) != std::string_view::npos; });
    }

    // Compares the text of a node with the stretch of source it came from. Without such a stretch
    // there is nothing to compare, and nothing is marked.
    text_marks marks(const GumboNode* text) const {
        GumboStringPiece source = text->v.text.original_text;
        if (source.data == nullptr) return {};
        return marks(text_of(text), std::string_view(source.data, source.length));
    }

    text_marks marks(const GumboAttribute* attr) const {
        std::string_view source(attr->original_value.data == nullptr ? "" : attr->original_value.data,
                                attr->original_value.length);
        // Gumbo's source form of a value includes its quotes, which the decoded value lacks; left
        // in place they would break the alignment at the first character. An unquoted value is
        // taken as it is.
        if (!source.empty() && (source.front() == '"' || source.front() == '\'')) {
            source.remove_prefix(1);
            if (!source.empty()) source.remove_suffix(1);
        }
        return marks(attr->value, source);
    }

private:
    // Borrowed: the list must outlive the guard and stay unchanged, as by_byte_ holds positions in
    // it.
    const std::vector<std::string>& guarded_;
    std::vector<std::size_t> by_byte_[256];  // the guarded texts that hold each byte
};

// Empty marks mean that nothing is marked, so the common case costs no allocation; otherwise there
// is one entry per byte.
bool marked(const text_marks& marks, std::size_t at) { return !marks.empty() && marks[at]; }

bool any_marked(const text_marks& marks) { return std::find(marks.begin(), marks.end(), true) != marks.end(); }

// ---- HTML written as HTML -----------------------------------------------------------------------------

// Writes nodes as HTML that CommonMark passes through whole: no blank line inside (it would end
// the HTML block), attribute names it can read, kept text as character references.
class html_writer {
public:
    // Both arguments are borrowed. The writer takes its first line for blank even when out already
    // holds something, so a line feed that comes first does not go out as a line end.
    html_writer(std::string& out, const guard& guards) : out_(out), guards_(guards) {}

    // `own_line`: the start tag alone on the first line, as an HTML block that its name does not
    // start needs.
    void node(const GumboNode* n, bool raw_parent = false, bool keep_space = false, bool own_line = false) {
        if (is_text(n)) {
            if (raw_parent) {
                raw(text_of(n));
            } else {
                text_marks marks = guards_.marks(n);
                // The comment between the two texts will be gone from the output. A mark on the
                // first byte writes that character as a reference, and the texts cannot join into
                // a guarded one.
                if (after_comment_ && guards_.joins(last_text_, text_of(n))) {
                    if (marks.empty()) marks.assign(text_of(n).size(), false);
                    // Index 0 exists: joins() is true only if this text starts with the non-empty
                    // second half of a guarded text.
                    marks[0] = true;
                }
                text(text_of(n), marks, keep_space);
                last_text_ = text_of(n);
            }
            after_comment_ = false;
            return;
        }
        if (n->type == GUMBO_NODE_COMMENT) {
            // Holds until the next node. Text uses it up, and an element clears it, since its tags
            // then stand between the texts.
            after_comment_ = true;
            return;
        }
        after_comment_ = false;
        if (!is_element(n)) return;
        const GumboElement& e = n->v.element;
        std::string name = element_name(e);
        if (!valid_tag_name(name)) {
            // The tag is dropped and the children are written as if they stood in the parent, so
            // they inherit its raw and white space settings.
            for (unsigned i = 0; i < e.children.length; ++i) node(child(n, i), raw_parent, keep_space);
            return;
        }
        start_tag(n, name);
        // CommonMark opens an HTML block for a tag with an unlisted name only if the complete tag
        // is alone on its line.
        if (own_line) put('\n');
        // Just for HTML elements: one from SVG or MathML gets its end tag whatever it is called.
        if (is_html(n) && is_void_html(e.tag)) return;
        bool raw_inside = is_html(n) && has_raw_text(e.tag);
        // Keeping white space passes down to the whole subtree, whereas raw text is decided anew
        // for each element.
        bool keep = keep_space || (is_html(n) && keeps_white_space(e.tag));
        // The parser drops a line feed right after these start tags: one that belongs to the text
        // must follow one that it can drop.
        if (is_html(n) && keeps_white_space(e.tag) && e.children.length > 0 && is_text(child(n, 0)) &&
            text_of(child(n, 0)).substr(0, 1) == "\n")
            put('\n');
        for (unsigned i = 0; i < e.children.length; ++i) node(child(n, i), raw_inside, keep);
        end_tag(name);
    }

    // Also called by inline_writer for a tag of its own, without the content. Values go in double
    // quotes however the source wrote them, which is why attribute_value() escapes that quote.
    void start_tag(const GumboNode* n, const std::string& name) {
        put_str("<" + name);
        const GumboVector& attrs = n->v.element.attributes;
        for (unsigned i = 0; i < attrs.length; ++i) {
            const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
            if (!valid_attribute_name(attr->name)) continue;
            put_str(" ");
            put_str(attr->name);
            put_str("=\"");
            attribute_value(attr->value, guards_.marks(attr));
            put('"');
        }
        put('>');
    }

    void end_tag(const std::string& name) { put_str("</" + name + ">"); }

    void attribute_value(std::string_view value, const text_marks& marks) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            char c = value[i];
            if (marked(marks, i)) {
                std::size_t length = 0;
                append_reference(out_, code_point_at(value, i, length));
                // The loop adds one itself, so a character of length bytes moves i on by length in
                // total.
                i += length - 1;
                continue;
            }
            // Line ends become references so that the tag stays on one line; a blank line inside a
            // value would end the HTML block in the middle of the tag.
            switch (c) {
                case '&': put_str("&amp;"); break;
                case '"': put_str("&quot;"); break;
                case '>': put_str("&gt;"); break;
                case '\n': put_str("&#10;"); break;
                case '\r': put_str("&#13;"); break;
                default: put(c);
            }
        }
    }

    void text(std::string_view value, const text_marks& marks, bool keep_space) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            char c = value[i];
            if (marked(marks, i)) {
                std::size_t length = 0;
                append_reference(out_, code_point_at(value, i, length));
                // The reference went to out_ directly and not through put(), so the flag must be
                // set here, or the next line feed would be taken for the end of a blank line.
                line_has_content_ = true;
                i += length - 1;
                continue;
            }
            switch (c) {
                case '&': put_str("&amp;"); break;
                case '<': put_str("&lt;"); break;
                case '>': put_str("&gt;"); break;
                case '\n':
                    // The first line feed after some content goes out as it is, and a second one
                    // would make a blank line. So "a", two line feeds, "b" becomes "a", a line
                    // feed, "&#10;b" where white space is kept, and a line feed with " b"
                    // elsewhere.
                    if (line_has_content_) put('\n');
                    else if (keep_space) put_str("&#10;");
                    // Elsewhere the line feed is white space like the one before it.
                    else put(' ');
                    break;
                default: put(c);
            }
        }
    }

    // Text that must stay as it is: a line feed that would end a blank line is left out.
    void raw(std::string_view value) {
        // Character references mean nothing in raw text, so the line feed cannot be disguised as
        // it is in text(). Two in a row shrink to one.
        for (char c : value) {
            if (c == '\n' && !line_has_content_) continue;
            put(c);
        }
    }

    // Text and tags pass through here, so that line_has_content_ stays right. A line of spaces
    // alone counts as blank, as it does for CommonMark.
    void put(char c) {
        out_ += c;
        if (c == '\n') line_has_content_ = false;
        else if (c != ' ' && c != '\t' && c != '\f' && c != '\r') line_has_content_ = true;
    }

    void put_str(std::string_view s) {
        for (char c : s) put(c);
    }

private:
    std::string& out_;
    const guard& guards_;
    bool line_has_content_ = false;
    bool after_comment_ = false;
    // A view into the tree of the last text written, for the test whether it would join with the
    // text after a comment.
    std::string_view last_text_;
};

// ---- Inline content ---------------------------------------------------------------------------

enum class piece_kind { text, open, close, markup, code, hard_break };

// One stretch of the inline output; finish() joins them in order. Open and close pieces, and a
// line break outside emphasis, start with an empty text, which is filled in once the surroundings
// are known.
struct piece {
    piece_kind kind;
    std::string text;
    int span = -1;           // the emphasis of an open or close piece
    std::string block_name;  // markup: the tag name when the piece is a start or end tag
};

// One em, strong or struck-out element. Emphases refer to each other and to their pieces by
// position, which stays valid because both vectors only grow at the end; -1 as parent means none.
struct emphasis {
    // One of EM, STRONG and DEL: emphasised() maps the other spellings onto these three, while
    // html_name keeps the spelling of the source.
    GumboTag tag;
    std::string html_name;  // the element's own name, for its HTML form
    std::size_t open_piece = 0;
    std::size_t close_piece = 0;
    int parent = -1;
    bool has_content = false;
    // Set once both pieces have their final text. Until then the neighbours must treat the
    // delimiters as unknown.
    bool resolved = false;
    std::string leading;     // white space moved out in front of it
    unsigned inner_marks = 0;  // delimiter characters used inside it
};

// A neighbour decided later (a delimiter or a tag): punctuation, and never equal to a delimiter.
constexpr char unknown_punct = '<';

// One bit per delimiter character, so a set of them fits in a number: 3 means that both "*" and
// "_" are used inside. Other characters give 0.
unsigned mark_bit(char c) { return c == '*' ? 1u : c == '_' ? 2u : c == '~' ? 4u : 0u; }

// The defaults are those of a paragraph. A heading sets single_line and heading, a table cell
// single_line and table_cell.
struct inline_options {
    bool single_line = false;  // a heading or a table cell: no line breaks
    bool table_cell = false;   // "|" ends a cell even inside code and tags
    bool heading = false;      // "#" at the end would close the heading
};

// Turns the inline nodes of one paragraph, heading or cell into one string, and serves for one
// such text. Call node() for each node in order, then finish() once, and empty() after that.
// Emphasis and line breaks depend on what follows them, so they are first recorded as empty pieces
// and decided later.
class inline_writer {
public:
    inline_writer(const guard& guards, inline_options options) : guards_(guards), options_(options) {}

    // Whether a paragraph of these nodes can be written as Markdown at all.
    static bool convertible(const GumboNode* node) {
        if (is_text(node) || node->type == GUMBO_NODE_COMMENT) return true;
        if (!is_element(node)) return true;
        if (!is_phrasing(node)) return false;
        const GumboElement& e = node->v.element;
        // The parser reads the text of these differently from ordinary text, so Markdown escapes
        // inside them would be shown as they are. Without children there is no text to go wrong.
        if (is_html(node) && (has_raw_text(e.tag) || e.tag == GUMBO_TAG_TEXTAREA || e.tag == GUMBO_TAG_TITLE) &&
            e.children.length > 0)
            return false;
        // One node that does not fit anywhere below is enough to have the whole paragraph written
        // as HTML.
        for (unsigned i = 0; i < e.children.length; ++i)
            if (!convertible(child(node, i))) return false;
        return true;
    }

    void node(const GumboNode* n) {
        if (n->type == GUMBO_NODE_COMMENT) {
            after_comment_ = true;
            return;
        }
        if (is_text(n)) {
            text_marks marks = guards_.marks(n);
            // Texts that a comment kept apart must not join into a guarded text.
            if (after_comment_ && !pieces_.empty() && guards_.joins(pieces_.back().text, text_of(n))) {
                if (marks.empty()) marks.assign(text_of(n).size(), false);
                // White space is collapsed and does not look at its marks, so the mark must sit on
                // the first visible character: index 1 for a text that starts with one space. A
                // blank text gets it at 0.
                marks[text_of(n).find_first_not_of(" \t\n\f\r") == std::string_view::npos ? 0 : text_of(n).find_first_not_of(" \t\n\f\r")] = true;
            }
            after_comment_ = false;
            text(text_of(n), marks);
            return;
        }
        after_comment_ = false;
        if (!is_element(n)) return;
        // tag_of() gives GUMBO_TAG_LAST for SVG and MathML, so an SVG "a" ends up in
        // markup_element() and not in link().
        switch (tag_of(n)) {
            case GUMBO_TAG_EM: case GUMBO_TAG_I: case GUMBO_TAG_STRONG: case GUMBO_TAG_B:
            case GUMBO_TAG_DEL: case GUMBO_TAG_S: case GUMBO_TAG_STRIKE:
                emphasised(n);
                return;
            case GUMBO_TAG_CODE: code(n); return;
            case GUMBO_TAG_A: link(n); return;
            case GUMBO_TAG_IMG: image(n); return;
            case GUMBO_TAG_BR: hard_break(); return;
            default: markup_element(n); return;
        }
    }

    // The finished inline text, lines joined by "\n"; nullopt when its first line would be read
    // as the start of an HTML block.
    std::optional<std::string> finish() {
        // The order matters. Emphases still waiting are decided as if a line end followed; the
        // breaks come next, since they look at the finished texts on both sides; the test of the
        // first line needs to know where that line ends.
        resolve_pending('\n');
        // White space at the end of the text is dropped.
        pending_space_ = false;
        decide_breaks();
        // A heading or a cell does not start its line, as "#" or "|" stands before it, so it
        // cannot open an HTML block.
        if (!options_.single_line && starts_html_block_line(0)) return std::nullopt;
        std::string out;
        for (const piece& p : pieces_) out += p.text;
        return out;
    }

    bool empty() const {
        // To be asked after finish(): before that, delimiters and line breaks may still have empty
        // texts.
        return std::all_of(pieces_.begin(), pieces_.end(), [](const piece& p) { return p.text.empty(); });
    }

private:
    // ---- Text

    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

    // Characters that Markdown reads as themselves wherever they stand after a line's start.
    static bool never_escaped(char c) {
        // strchr() also finds the terminating zero of the list, hence the separate test for a zero
        // byte. ">", "-", "+" and "=" are in the list because they mean something just at the
        // start of a line, which text() sends through escape_char() instead.
        return is_alnum(c) || (c != '\0' && std::strchr(",.;:'\"?/(){}@$%^-+=!", c) != nullptr);
    }

    // Text with its white space collapsed as HTML shows it, and every character escaped that
    // Markdown would read as syntax where it stands; one word at a time.
    void text(std::string_view value, const text_marks& marks) {
        std::size_t i = 0;
        while (i < value.size()) {
            if (is_space(value[i])) {
                // A run of white space leaves one note, and at the start of a line none at all.
                // The space itself is written when something follows it, so trailing white space
                // disappears.
                if (has_output_) pending_space_ = true;
                ++i;
                continue;
            }
            chunk_.clear();
            // Nothing is written on this line yet, so its first character could be read as a
            // bullet, a heading or a quote.
            bool line_start = !has_output_;
            if (line_start && is_digit(value[i]) && marks.empty()) {
                // "1986. A great year" must not start a numbered list: the dot is escaped.
                std::size_t end = i;
                while (end < value.size() && is_digit(value[end])) ++end;
                // CommonMark list numbers have nine digits at most, so a longer number cannot
                // start a list and stays as it is. "1986." becomes "1986\.".
                if (end < value.size() && (value[end] == '.' || value[end] == ')') && end - i <= 9) {
                    chunk_.append(value.substr(i, end - i));
                    chunk_ += '\\';
                    chunk_ += value[end];
                    i = end + 1;
                    line_start = false;
                }
            }
            for (; i < value.size() && !is_space(value[i]); line_start = false) {
                // Most of a text needs no escape: such a run goes in at once.
                if (!line_start && marks.empty()) {
                    // The run stops at the first character that might need a decision. If that is
                    // the current one, the code below handles it alone.
                    std::size_t end = i;
                    while (end < value.size() && never_escaped(value[end])) ++end;
                    if (end > i) {
                        chunk_.append(value.substr(i, end - i));
                        i = end;
                        continue;
                    }
                }
                std::size_t length = 0;
                // Goes by whole code points, so a multi-byte character is neither cut in two nor
                // taken for several.
                char32_t cp = code_point_at(value, i, length);
                if (marked(marks, i)) {
                    // Markdown shows the same character for both forms, but a backslash escapes
                    // nothing except ASCII punctuation; a marked letter or accented character
                    // needs a reference.
                    if (cp < 0x80 && is_ascii_punct(static_cast<unsigned char>(cp))) {
                        chunk_ += '\\';
                        chunk_ += static_cast<char>(cp);
                    } else {
                        append_reference(chunk_, cp);
                    }
                } else {
                    escape_char(value, i, length, line_start);
                }
                i += length;
            }
            // A word is handed over as a whole, so that its first character can settle the
            // emphases that closed before it.
            append_text(chunk_);
        }
    }

    void escape_char(std::string_view value, std::size_t i, std::size_t length, bool line_start) {
        char c = value[i];
        // A longer character is no Markdown syntax and is copied. The no-break space, C2 A0, is
        // written by name, since a raw one cannot be told from a plain space in the Markdown. A
        // broken byte has length 1 and passes through the switch unchanged.
        if (length > 1) {
            if (static_cast<unsigned char>(c) == 0xC2 && static_cast<unsigned char>(value[i + 1]) == 0xA0)
                chunk_ += "&nbsp;";
            else
                chunk_.append(value.substr(i, length));
            return;
        }
        bool escape = false;
        switch (c) {
            // These can have a meaning anywhere in a line: escapes, code, emphasis, links, table
            // cells and strikethrough.
            case '\\': case '`': case '*': case '[': case ']': case '|': case '~':
                escape = true;
                break;
            case '_': {
                // Inside a word an underscore is plain text.
                char before = chunk_.empty() ? last_char() : chunk_.back();
                bool after_alnum = i + 1 < value.size() && is_alnum(value[i + 1]);
                escape = !(is_alnum(before) && after_alnum);
                break;
            }
            case '<':
                // Only with one of these characters after it could "<" start a tag, a comment or
                // an automatic link: in "a < b" it stays bare. At the end of the text the next
                // character is not known, so it is escaped.
                escape = i + 1 >= value.size() || is_alpha(value[i + 1]) || value[i + 1] == '/' ||
                         value[i + 1] == '!' || value[i + 1] == '?';
                break;
            case '&': escape = starts_character_reference(value, i); break;
            case '#': escape = line_start || options_.heading; break;
            // Quotes, bullets and the underline of a heading start with these, but only as the
            // first character of a line.
            case '>': case '-': case '+': case '=': escape = line_start; break;
            default: break;
        }
        if (escape) chunk_ += '\\';
        chunk_ += c;
    }

    // ---- Pieces

    char last_char() const {
        // Skips pieces without text, such as undecided delimiters. Without output the answer is a
        // line feed, as at the start of a line.
        for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it)
            if (!it->text.empty()) return it->text.back();
        return '\n';
    }

    // Parents of an emphasis with content have content: the walk stops at the first that has.
    void mark_content() {
        // Marks the open emphases from the inside out. Because a marked one has marked its parents
        // before, each emphasis is marked once, however much text it holds.
        for (int at = innermost_; at >= 0 && !spans_[static_cast<std::size_t>(at)].has_content;
             at = spans_[static_cast<std::size_t>(at)].parent)
            spans_[static_cast<std::size_t>(at)].has_content = true;
    }

    // White space waiting to be written goes before the outermost emphasis that has nothing in
    // it yet, so that no emphasis starts with a space.
    void flush_space() {
        if (!pending_space_) return;
        pending_space_ = false;
        // The walk covers the open emphases from the inside out. The space belongs in front of the
        // last empty one it meets, because its opening delimiter stands before those of the
        // others.
        int outermost_empty = -1;
        for (int at = innermost_; at >= 0 && !spans_[static_cast<std::size_t>(at)].has_content;
             at = spans_[static_cast<std::size_t>(at)].parent)
            outermost_empty = at;
        if (outermost_empty >= 0) {
            // These emphases are still open and thus undecided, so the space is in place when
            // their delimiters are written. "a" followed by a b element with " b" gives "a **b**".
            spans_[static_cast<std::size_t>(outermost_empty)].leading = " ";
            return;
        }
        // An emphasis that has just closed has this space as its next character.
        resolve_pending(' ');
        if (!pieces_.empty() && pieces_.back().kind == piece_kind::text) pieces_.back().text += ' ';
        else pieces_.push_back({piece_kind::text, " ", -1, {}});
    }

    void append_text(const std::string& out) {
        if (out.empty()) return;
        flush_space();
        // Must come after flush_space(): a waiting space, not this character, may be what follows
        // a closed emphasis, and flush_space() has then settled it already.
        resolve_pending(out[0]);
        if (!pieces_.empty() && pieces_.back().kind == piece_kind::text) pieces_.back().text += out;
        else pieces_.push_back({piece_kind::text, out, -1, {}});
        after_output();
    }

    // For everything but plain text. A piece without text yet, a line break still to be decided,
    // counts as unknown punctuation for the emphasis before it.
    void append_piece(piece p) {
        flush_space();
        resolve_pending(p.text.empty() ? unknown_punct : p.text[0]);
        pieces_.push_back(std::move(p));
        after_output();
    }

    void after_output() {
        has_output_ = true;
        mark_content();
    }

    // ---- Emphasis: "*", "_", "**", "__" or "~~" when CommonMark reads them back as this
    // element, its HTML tags otherwise. Decided once the characters on both sides are known.

    void emphasised(const GumboNode* n) {
        GumboTag tag = tag_of(n);
        // Markdown knows no difference between the spellings.
        if (tag == GUMBO_TAG_I) tag = GUMBO_TAG_EM;
        if (tag == GUMBO_TAG_B) tag = GUMBO_TAG_STRONG;
        if (tag == GUMBO_TAG_S || tag == GUMBO_TAG_STRIKE) tag = GUMBO_TAG_DEL;
        // White space in front of the element belongs outside it and must be written before its
        // opening piece.
        flush_space();
        emphasis e;
        e.tag = tag;
        e.html_name = element_name(n->v.element);
        e.parent = innermost_;
        // The position that the opening piece is about to get.
        e.open_piece = pieces_.size();
        spans_.push_back(e);
        int id = static_cast<int>(spans_.size()) - 1;
        pieces_.push_back({piece_kind::open, "", id, {}});
        innermost_ = id;

        for (unsigned i = 0; i < children(n).length; ++i) node(child(n, i));

        // Looked up only after the children: a nested emphasis may have made spans_ grow and move
        // its elements, and a reference taken earlier would dangle.
        emphasis& done = spans_[static_cast<std::size_t>(id)];
        innermost_ = done.parent;
        // An emphasis that ends right where this one ends has this one's closing delimiter as its
        // neighbour. Deciding it here also puts its delimiter characters into inner_marks before
        // this one chooses its own.
        resolve_pending(unknown_punct);
        done.close_piece = pieces_.size();
        pieces_.push_back({piece_kind::close, "", id, {}});
        // Without content the delimiters would stand side by side and Markdown would show them as
        // text.
        if (!done.has_content) {
            // Nothing to emphasise: only its tags can say it.
            as_html(done);
            mark_content();
            has_output_ = true;
            return;
        }
        // What comes next decides whether a delimiter can close here, so the choice waits for the
        // next output or for finish().
        pending_.push_back(id);
        mark_content();
        has_output_ = true;
    }

    void as_html(emphasis& e) {
        // The space moved out of the element stays in front of the tag.
        pieces_[e.open_piece].text = e.leading + "<" + e.html_name + ">";
        pieces_[e.close_piece].text = "</" + e.html_name + ">";
        e.resolved = true;
    }

    // The nearest text before a piece, for its last character. An emphasis that has closed but is
    // not decided yet gives "~" if it is struck out and an empty string, meaning unknown,
    // otherwise. At the start of the text the answer is a line feed.
    std::string text_before(std::size_t to) const {
        for (std::size_t i = to; i-- > 0;) {
            if (pieces_[i].kind == piece_kind::close && !spans_[static_cast<std::size_t>(pieces_[i].span)].resolved)
                return spans_[static_cast<std::size_t>(pieces_[i].span)].tag == GUMBO_TAG_DEL ? "~" : "";
            if (!pieces_[i].text.empty()) return pieces_[i].text;
        }
        return "\n";
    }

    // Closed emphases are decided once the piece after them is known: an opening delimiter
    // that follows tells its leading space, if any, only when its own content arrives.
    void resolve_pending(char next) {
        for (int id : pending_) {
            emphasis& e = spans_[static_cast<std::size_t>(id)];
            char after = next;
            // A piece behind the closing one may be the opening of the next emphasis, which then
            // comes between this one and the character in next. For a b element with "a" and an i
            // element with " b", the second has a leading space by now, so a space is what follows
            // the first.
            if (e.close_piece + 1 < pieces_.size()) {
                const piece& following = pieces_[e.close_piece + 1];
                if (following.kind == piece_kind::open) {
                    const emphasis& next_span = spans_[static_cast<std::size_t>(following.span)];
                    // Struck text that follows may begin with "~", which cmark-gfm reads either way.
                    after = !next_span.leading.empty() ? next_span.leading[0]
                            : next_span.tag == GUMBO_TAG_DEL ? '~'
                                                             : unknown_punct;
                }
            }
            resolve(e, after);
        }
        pending_.clear();
    }

    // Chooses the delimiter in three steps: find the code points outside and inside of both ends,
    // try each candidate character against CommonMark's flanking rules, and fall back on HTML tags
    // when none passes.
    void resolve(emphasis& e, char next_char) {
        // The code points on either side of each delimiter run; unknown neighbours are
        // delimiters or tags decided later, which are punctuation either way.
        auto cls = [](std::optional<char32_t> c) { return c ? classify(*c) : char_class::punct; };
        // A space moved out in front of the element is its direct neighbour, whatever stands
        // before that.
        std::string before_text = e.leading.empty() ? text_before(e.open_piece) : std::string(" ");
        std::optional<char32_t> before;
        if (!before_text.empty()) before = code_point_before(before_text);
        std::optional<char32_t> first;
        std::size_t first_index = e.open_piece + 1;
        // Inner pieces without text yet are skipped; what the reader meets first is what the
        // opening delimiter touches.
        for (; first_index < e.close_piece && pieces_[first_index].text.empty(); ++first_index) {}
        if (first_index < e.close_piece) {
            std::size_t length = 0;
            first = code_point_at(pieces_[first_index].text, 0, length);
        }
        std::optional<char32_t> last;
        for (std::size_t i = e.close_piece; i-- > e.open_piece + 1;) {
            if (!pieces_[i].text.empty()) {
                last = code_point_before(pieces_[i].text);
                break;
            }
        }
        char32_t after = static_cast<unsigned char>(next_char);

        // "*" is tried before "_", as it also works inside a word: "a", an em element with "b",
        // then "c" gives "a*b*c", where "_" would fail.
        const char* candidates = e.tag == GUMBO_TAG_DEL ? "~" : "*_";
        std::size_t run = e.tag == GUMBO_TAG_EM ? 1 : 2;
        // cmark-gfm reads a "~" beside a run sometimes as punctuation and sometimes not: a run
        // next to one must work both ways.
        auto classes = [&](std::optional<char32_t> c) -> std::vector<char_class> {
            // Both classes go into the tests below, and a delimiter must pass with each
            // combination of them.
            if (c && *c == U'~') return {char_class::punct, char_class::other};
            return {cls(c)};
        };
        for (const char* c = candidates; *c != '\0'; ++c) {
            char32_t d = static_cast<unsigned char>(*c);
            // Runs of the same character beside each other would merge.
            if ((before && *before == d) || (first && *first == d) || (last && *last == d) || after == d) continue;
            // The same character inside could pair up with the outer run. An em around "a", a
            // strong "b" and "c" is written "_a **b** c_": the inner run took "*", so the outer
            // one takes "_".
            if (e.inner_marks & mark_bit(*c)) continue;
            bool opens = true;
            bool closes = true;
            // "_" has one condition more than "*": a run with letters on both sides may neither
            // open nor close with it.
            for (char_class b : classes(before))
                for (char_class f : classes(first))
                    opens = opens && left_flanking(b, f) &&
                            (*c != '_' || !right_flanking(b, f) || b == char_class::punct);
            for (char_class l : classes(last))
                for (char_class a : classes(after))
                    closes = closes && right_flanking(l, a) &&
                             (*c != '_' || !left_flanking(l, a) || a == char_class::punct);
            if (!opens || !closes) continue;
            std::string delimiter(run, *c);
            pieces_[e.open_piece].text = e.leading + delimiter;
            pieces_[e.close_piece].text = delimiter;
            e.resolved = true;
            // The parent learns of the characters used at each level below it, not just of this
            // one's.
            if (e.parent >= 0) spans_[static_cast<std::size_t>(e.parent)].inner_marks |= e.inner_marks | mark_bit(*c);
            return;
        }
        // Reached for example by "a", a b element with "(b)" and "c": a run between a letter and
        // punctuation cannot open, so the tags are written. The characters used inside still count
        // for the parent.
        as_html(e);
        if (e.parent >= 0) spans_[static_cast<std::size_t>(e.parent)].inner_marks |= e.inner_marks;
    }

    // ---- Code

    void code(const GumboNode* n) {
        // Only text can go in a code span; its white space collapses like any text's, and the
        // space at either end moves out of it.
        std::string content;
        // Turns false when a code span cannot hold the content. A marked character is such a case,
        // because a reference inside a code span would be shown as typed.
        bool plain = true;
        for (unsigned i = 0; i < children(n).length; ++i) {
            const GumboNode* c = child(n, i);
            if (is_text(c)) plain = plain && !any_marked(guards_.marks(c));
        }
        collect_code(n, content, plain);
        std::string collapsed;
        for (char c : content) {
            // White space at the start adds nothing, as collapsed is still empty; the one space
            // that can remain at the end is removed after the loop.
            if (is_space(c)) {
                if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
            } else {
                collapsed += c;
            }
        }
        if (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
        // A backtick right before would merge with the opening fence. This and the other cases
        // keep the element's tags around normal text.
        if (!plain || collapsed.empty() || last_char() == '`') {
            markup_element(n);
            return;
        }
        // content cannot be empty here, since collapsed is not. For "a", a code element with " b "
        // and "c" the spaces move outside the span and give "a `b` c".
        if (is_space(content.front()) && has_output_) pending_space_ = true;
        append_piece({piece_kind::code, code_span(collapsed), -1, {}});
        if (is_space(content.back())) pending_space_ = true;
    }

    // Reads the direct children. An element among them makes plain false, since a code span cannot
    // hold formatting.
    void collect_code(const GumboNode* n, std::string& content, bool& plain) const {
        bool comment = false;
        for (unsigned i = 0; i < children(n).length; ++i) {
            const GumboNode* c = child(n, i);
            if (is_text(c)) content += text_of(c);
            else if (c->type == GUMBO_NODE_COMMENT) comment = true;
            else plain = false;
        }
        // Where a comment kept texts apart, they may join into a guarded text.
        if (comment && guards_.occurs(content)) plain = false;
    }

    // Expects content that is not empty. The fence is one backtick longer than the longest run
    // inside, so no run in the content can close it: a run of two needs a fence of three.
    std::string code_span(const std::string& content) const {
        std::size_t longest = 0;
        for (std::size_t i = 0; i < content.size();) {
            std::size_t run = 0;
            while (i + run < content.size() && content[i + run] == '`') ++run;
            longest = std::max(longest, run);
            // A position without a backtick still moves on by one, or the loop would not end.
            i += run == 0 ? 1 : run;
        }
        std::string fence(longest + 1, '`');
        // Markdown takes one space off each end when both are there. The padding keeps a backtick
        // at the edge away from the fence, and survives no longer than that: a content of `x`
        // becomes "`` `x` ``".
        bool pad = content.front() == '`' || content.back() == '`' ||
                   (content.front() == ' ' && content.back() == ' ' && content.find_first_not_of(' ') != std::string::npos);
        std::string body = content;
        // GitHub splits a row into cells before it looks for code spans, so a bare "|" would cut
        // the span in two.
        if (options_.table_cell) body = escape_pipes(body);
        return fence + (pad ? " " : "") + body + (pad ? " " : "") + fence;
    }

    static std::string escape_pipes(const std::string& s) {
        std::string out;
        for (char c : s) {
            if (c == '|') out += '\\';
            out += c;
        }
        return out;
    }

    // ---- Links and images

    // A destination that a later replacement of an address by a local path (with spaces,
    // brackets or parentheses) leaves whole: in angle brackets whenever it needs them.
    std::string destination(const GumboAttribute* attr) const {
        std::string_view url = attr->value;
        text_marks marks = guards_.marks(attr);
        // An empty address needs the brackets too, as "<>". Parentheses ask for them even where
        // they are balanced, and so do control characters. "a b.png" is written as "<a b.png>".
        bool pointy = url.empty() || url.find_first_of(" \t\n\r()<>\\") != std::string_view::npos ||
                      std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
        std::string out = pointy ? "<" : "";
        out += escaped_plain(url, marks, "<>\\");
        if (pointy) out += '>';
        return out;
    }

    std::string title_part(const GumboNode* n) const {
        // The result starts with the space that separates it from the address, and is empty when
        // there is no title.
        const GumboAttribute* title = attribute(n, "title");
        if (title == nullptr) return "";
        return " \"" + escaped_plain(title->value, guards_.marks(title), "\"\\") + "\"";
    }

    // Text inside a title or an image description: only what Markdown would read there is escaped.
    static std::string escaped_plain(std::string_view value, const text_marks& marks, const char* specials) {
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            char c = value[i];
            std::size_t length = 0;
            if (marked(marks, i)) {
                // Unlike in text(), a marked punctuation character becomes a reference here too
                // and not a backslash escape.
                append_reference(out, code_point_at(value, i, length));
                i += length - 1;
                continue;
            }
            // A line end as a reference keeps the whole construct on one line, and a blank line in
            // a title cannot end the paragraph.
            if (c == '\n') out += "&#10;";
            else if (c == '\r') out += "&#13;";
            else if (std::strchr(specials, c) != nullptr || (c == '&' && starts_character_reference(value, i))) {
                out += '\\';
                out += c;
            } else {
                out += c;
            }
        }
        return out;
    }

    void link(const GumboNode* n) {
        const GumboAttribute* href = attribute(n, "href");
        // Markdown has no link without an address and none inside another link; both keep their
        // HTML tags.
        if (href == nullptr || in_link_) {
            markup_element(n);
            return;
        }
        // "!" right before "[" would make it an image.
        flush_space();
        resolve_pending('[');
        // After flush_space() a space may stand between "!" and the bracket, and then there is
        // nothing to do. Text pieces are not created empty, so back() is valid.
        if (!pieces_.empty() && pieces_.back().kind == piece_kind::text && pieces_.back().text.back() == '!') {
            std::string& t = pieces_.back().text;
            // Counts the backslashes in front of "!": an even number means that it is not escaped
            // yet. "Wow!" has none and becomes "Wow\!"; with one backslash there already, another
            // would undo it.
            std::size_t slashes = 0;
            for (std::size_t i = t.size() - 1; i-- > 0 && t[i] == '\\';) ++slashes;
            if (slashes % 2 == 0) t.insert(t.size() - 1, "\\");
        }
        append_piece({piece_kind::markup, "[", -1, {}});
        in_link_ = true;
        for (unsigned i = 0; i < children(n).length; ++i) node(child(n, i));
        in_link_ = false;
        std::string tail = "](" + destination(href) + title_part(n) + ")";
        if (options_.table_cell) tail = escape_pipes(tail);
        // White space at the end of the link text must not land inside the brackets. It is put
        // aside while the tail is written and then waits again, so "x " as link text followed by
        // "y" gives "[x](u) y".
        bool space = pending_space_;
        pending_space_ = false;
        append_piece({piece_kind::markup, tail, -1, {}});
        pending_space_ = space;
    }

    void image(const GumboNode* n) {
        const GumboAttribute* src = attribute(n, "src");
        // Without a source there is nothing to put in the parentheses, so the img tag is kept with
        // its attributes.
        if (src == nullptr) {
            markup_element(n);
            return;
        }
        const GumboAttribute* alt = attribute(n, "alt");
        std::string description = alt == nullptr ? "" : escaped_plain(alt->value, guards_.marks(alt), "\\[]`*_<>|~!");
        // "[^" would be read as a footnote's start, even with footnotes off.
        if (!description.empty() && description[0] == '^') description.insert(0, "\\");
        std::string out = "![" + description + "](" + destination(src) + title_part(n) + ")";
        if (options_.table_cell) out = escape_pipes(out);
        append_piece({piece_kind::markup, out, -1, {}});
    }

    // ---- Line breaks: a line end where the lines on both sides have text, "<br>" otherwise.

    void hard_break() {
        // White space before a break is not shown, and in front of a line end it could be mistaken
        // for part of the break.
        pending_space_ = false;
        // Inside an emphasis a line end would move its delimiters off the text: there it is a tag.
        append_piece({piece_kind::hard_break, innermost_ >= 0 ? "<br>" : "", -1, innermost_ >= 0 ? "br" : ""});
        // The next text starts a new line: its leading white space is dropped and its first
        // character is checked for block syntax.
        has_output_ = false;
    }

    // Tags and delimiters count as visible, spaces alone do not.
    bool visible(const piece& p) const { return p.text.find_first_not_of(' ') != std::string::npos; }

    void decide_breaks() {
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            // A break inside an emphasis got its tag at once and needs no decision.
            if (pieces_[i].kind != piece_kind::hard_break || !pieces_[i].text.empty()) continue;
            bool before = false;
            // Looks no further than the break before and the break after. With two breaks in a row
            // neither has text on both sides, so both become tags; as line ends they would leave a
            // blank line, which ends the paragraph.
            for (std::size_t k = i; k-- > 0 && pieces_[k].kind != piece_kind::hard_break;) before = before || visible(pieces_[k]);
            bool after = false;
            for (std::size_t k = i + 1; k < pieces_.size() && pieces_[k].kind != piece_kind::hard_break; ++k)
                after = after || visible(pieces_[k]);
            bool new_line = !options_.single_line && before && after && !starts_html_block_line(i + 1);
            // Two spaces before the line end make it a hard break in Markdown.
            pieces_[i].text = new_line ? "  \n" : "<br>";
            // Marked as a tag for starts_html_block_line(), which may find it at the start of a
            // line.
            if (!new_line) pieces_[i].block_name = "br";
        }
    }

    // Whether the line that starts at piece `from` would start an HTML block: it begins with a
    // tag of a block element, or (the first line) is one tag alone.
    bool starts_html_block_line(std::size_t from) const {
        std::size_t i = from;
        while (i < pieces_.size() && pieces_[i].text.empty()) ++i;
        // A line that begins with text or a delimiter has no tag name in its first piece and
        // cannot start an HTML block.
        if (i >= pieces_.size() || pieces_[i].block_name.empty()) return false;
        std::string_view name = pieces_[i].block_name;
        if (name.front() == '/') name.remove_prefix(1);
        if (starts_html_block(name)) return true;
        // A tag with an unlisted name cannot interrupt a paragraph, so on later lines it does no
        // harm.
        if (from != 0) return false;
        for (std::size_t k = i + 1; k < pieces_.size(); ++k) {
            // A break written as a tag is part of the same line; one written as a line end
            // finishes it. The breaks have their final text by now, since finish() decides them
            // before it asks about the first line.
            if (pieces_[k].kind == piece_kind::hard_break && pieces_[k].text != "<br>") break;
            if (visible(pieces_[k])) return false;
        }
        return true;
    }

    // ---- Other elements: their tags as HTML, their content as Markdown.

    void markup_element(const GumboNode* n) {
        const GumboElement& e = n->v.element;
        std::string name = element_name(e);
        if (!valid_tag_name(name)) {
            for (unsigned i = 0; i < e.children.length; ++i) node(child(n, i));
            return;
        }
        std::string tag;
        // Writes to a string of its own, so that the tag can be escaped for a table cell before it
        // becomes a piece.
        html_writer writer(tag, guards_);
        writer.start_tag(n, name);
        if (options_.table_cell) tag = escape_pipes(tag);
        append_piece({piece_kind::markup, tag, -1, name});
        if (is_html(n) && is_void_html(e.tag)) return;
        bool was_in_link = in_link_;
        // Links inside an a element that is kept as HTML must not become Markdown links either.
        if (tag_of(n) == GUMBO_TAG_A) in_link_ = true;
        for (unsigned i = 0; i < e.children.length; ++i) node(child(n, i));
        in_link_ = was_in_link;
        // As in link(): trailing white space goes behind the end tag.
        bool space = pending_space_;
        pending_space_ = false;
        append_piece({piece_kind::markup, "</" + name + ">", -1, "/" + name});
        pending_space_ = space;
    }

    const guard& guards_;
    inline_options options_;
    // Only ever appended to; emphases refer to it by position.
    std::vector<piece> pieces_;
    std::vector<emphasis> spans_;
    std::vector<int> pending_;  // closed emphases waiting for the character after them
    // Position in spans_ of the innermost emphasis that is still open, -1 outside of them. The
    // parents form the chain of the open ones.
    int innermost_ = -1;
    bool pending_space_ = false;
    // Whether something stands on the current line; a line break resets it.
    bool has_output_ = false;
    bool in_link_ = false;
    // The word being built in text(). It is a member so that its memory is reused from word to
    // word.
    std::string chunk_;
    bool after_comment_ = false;
};

// ---- Blocks -------------------------------------------------------------------------------------

struct line_prefix {
    // What one open list item or quote puts in front of its lines: first on the line where it
    // starts, such as "1. ", and rest, such as three spaces, on the lines after that.
    std::string first;
    std::string rest;
    bool used = false;
};

// Writes the block structure. blocks() splits a list of nodes into runs of inline content and
// single blocks, and block() picks the handler for each. A handler that finds the node not fit for
// Markdown returns false before it has written a line, so that block() can still write the same
// node as HTML.
class markdown_writer {
public:
    markdown_writer(std::string& out, const guard& guards) : out_(out), guards_(guards) {}

    void container(const GumboNode* parent) { blocks(children_list(parent), true); }

private:
    // The children, with those elements that HTML in Markdown cannot name replaced by their own.
    static std::vector<const GumboNode*> children_list(const GumboNode* parent) {
        // Elements with a name like "o:p" vanish and their children move up into the list, at
        // whatever depth, so the handlers see the real content.
        std::vector<const GumboNode*> list;
        for (unsigned i = 0; i < children(parent).length; ++i) {
            const GumboNode* c = child(parent, i);
            if (is_element(c) && !valid_tag_name(element_name(c->v.element))) {
                std::vector<const GumboNode*> inner = children_list(c);
                list.insert(list.end(), inner.begin(), inner.end());
            } else {
                list.push_back(c);
            }
        }
        return list;
    }

    // ---- Lines

    void line(std::string_view content, bool keep_trailing = false) {
        std::string prefix;
        // From the outermost to the innermost. The first line uses up the bullet of each new item,
        // so two nested items that start together give "- - a".
        for (line_prefix& p : prefixes_) {
            prefix += p.used ? p.rest : p.first;
            p.used = true;
        }
        // A blank line needs no trailing spaces: the prefix "> " shrinks to ">". Code and HTML ask
        // to keep them.
        if (content.empty() && !keep_trailing) {
            while (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
        }
        out_ += prefix;
        out_ += content;
        out_ += '\n';
    }

    void lines(std::string_view text, bool keep_trailing = false) {
        // Sends each line through line(), so that lists and quotes prefix all of them. An empty
        // text gives one empty line, and so does a line feed at the very end.
        std::size_t start = 0;
        for (;;) {
            std::size_t end = text.find('\n', start);
            line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), keep_trailing);
            if (end == std::string_view::npos) return;
            start = end + 1;
        }
    }

    // ---- Block sequences

    struct block_state {
        // What blocks() has to remember from one block to the next: whether there was one, whether
        // blank lines go between them, and which list came last with which marker.
        bool any = false;
        bool tight = false;
        bool after_html = false;  // an HTML block goes on to the next blank line
        GumboTag last_list = GUMBO_TAG_LAST;
        char last_marker = 0;
    };

    void separate(block_state& state) {
        // Even a tight list needs the blank line after HTML, or the next block would be read as
        // part of it.
        if (state.any && (!state.tight || state.after_html)) line("");
        state.any = true;
        state.after_html = false;
    }

    // A run of inline nodes, or one block node.
    static bool is_block_node(const GumboNode* n) { return is_element(n) && (!is_phrasing(n) || holds_block(n)); }

    void blocks(const std::vector<const GumboNode*>& nodes, bool loose, block_state* shared = nullptr) {
        block_state own;
        block_state& state = shared != nullptr ? *shared : own;
        state.tight = !loose;
        std::vector<const GumboNode*> run;
        auto flush_run = [&]() {
            // White space and comments between blocks write nothing. They leave last_list alone
            // too, so two lists with just an indentation between them still count as neighbours.
            bool visible = std::any_of(run.begin(), run.end(), [](const GumboNode* n) { return !is_ignorable(n); });
            if (visible) {
                separate(state);
                // Cleared first, because the HTML methods only set it. Its value afterwards tells
                // separate() whether the next block needs a blank line.
                wrote_html_ = false;
                paragraph(run, nullptr);
                state.after_html = wrote_html_;
                state.last_list = GUMBO_TAG_LAST;
            }
            run.clear();
        };
        for (const GumboNode* n : nodes) {
            if (!is_block_node(n)) {
                run.push_back(n);
                continue;
            }
            // The inline nodes collected so far come before this block and must be written first.
            flush_run();
            separate(state);
            wrote_html_ = false;
            block(n, state);
            state.after_html = wrote_html_;
        }
        flush_run();
    }

    void block(const GumboNode* n, block_state& state) {
        GumboTag tag = tag_of(n);
        GumboTag list_before = state.last_list;
        // Anything but a Markdown list ends the neighbourhood of two lists; list() enters itself
        // again when it succeeds.
        state.last_list = GUMBO_TAG_LAST;
        switch (tag) {
            case GUMBO_TAG_P: {
                std::vector<const GumboNode*> content = children_list(n);
                // An empty paragraph has no Markdown form and goes to the HTML fallback.
                if (std::all_of(content.begin(), content.end(), is_ignorable)) break;
                paragraph(content, n);
                return;
            }
            case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
            case GUMBO_TAG_H6:
                // Relies on the tags H1 to H6 being consecutive in gumbo's enumeration: H3 minus
                // H1 is 2, plus 1 gives level 3.
                if (heading(n, static_cast<int>(tag - GUMBO_TAG_H1) + 1)) return;
                break;
            case GUMBO_TAG_UL: case GUMBO_TAG_OL:
                // A marker is passed on only when the block before was a list of the same kind; a
                // numbered list after a bulleted one starts a new list by itself.
                if (list(n, list_before == tag ? state.last_marker : 0, state)) return;
                break;
            case GUMBO_TAG_BLOCKQUOTE:
                quote(n);
                return;
            case GUMBO_TAG_PRE:
                if (code_block(n)) return;
                break;
            case GUMBO_TAG_HR:
                // Neither a list's bullet ("- ---" is a rule, not an item) nor front matter's "---".
                line("___");
                return;
            case GUMBO_TAG_TABLE:
                if (table(n)) return;
                break;
            default: break;
        }
        html_block(n);
    }

    // ---- HTML blocks

    void html_block(const GumboNode* n) {
        // Built in a string first and then sent out by lines(), so that each line gets the prefix
        // of the list or quote around it.
        std::string html;
        html_writer writer(html, guards_);
        const GumboElement& e = n->v.element;
        std::string name = element_name(e);
        if (!valid_tag_name(name)) {
            blocks(children_list(n), true);
            return;
        }
        // A tag that does not start an HTML block by its name does so only alone on its line.
        writer.node(n, false, false, !starts_html_block(name));
        lines(html, true);
        wrote_html_ = true;
    }

    // Inline nodes written as the HTML of a paragraph: `p` itself, or a run that HTML shows as one.
    void html_paragraph(const std::vector<const GumboNode*>& run, const GumboNode* p) {
        if (p != nullptr) {
            html_block(p);
            return;
        }
        // "p" is one of the names that start an HTML block, so the rest of the run is read as HTML
        // as well.
        std::string html = "<p>";
        html_writer writer(html, guards_);
        for (const GumboNode* n : run) writer.node(n);
        writer.put_str("</p>");
        lines(html, true);
        wrote_html_ = true;
    }

    // ---- Paragraphs and headings

    void paragraph(const std::vector<const GumboNode*>& run, const GumboNode* p) {
        // All or nothing: one node that cannot be converted makes the whole run HTML, since an
        // HTML block and Markdown text cannot share a paragraph.
        bool ok = std::all_of(run.begin(), run.end(), inline_writer::convertible);
        if (ok) {
            inline_writer writer(guards_, {});
            for (const GumboNode* n : run) writer.node(n);
            // finish() must run before empty() is asked. A text without output would leave a blank
            // line in place of the paragraph, so it becomes HTML.
            if (std::optional<std::string> text = writer.finish(); text && !writer.empty()) {
                lines(*text);
                return;
            }
        }
        html_paragraph(run, p);
    }

    bool heading(const GumboNode* n, int level) {
        std::vector<const GumboNode*> content = children_list(n);
        if (!std::all_of(content.begin(), content.end(), inline_writer::convertible)) return false;
        inline_options options;
        // A "#" heading ends with its line, so breaks inside it have to be tags.
        options.single_line = true;
        options.heading = true;
        inline_writer writer(guards_, options);
        for (const GumboNode* c : content) writer.node(c);
        std::optional<std::string> text = writer.finish();
        if (!text) return false;
        std::string marker(static_cast<std::size_t>(level), '#');
        // An empty heading is the marker alone, without a space at its end.
        line(text->empty() ? marker : marker + " " + *text);
        return true;
    }

    // ---- Lists

    static bool is_list(const GumboNode* n) { return tag_of(n) == GUMBO_TAG_UL || tag_of(n) == GUMBO_TAG_OL; }

    // The first number of an ordered list, when Markdown can write it.
    static std::optional<long long> list_start(const GumboNode* n) {
        // No attribute or one that is no whole number gives 1, "5" gives 5. A signed number or one
        // of more than nine digits gives nullopt, and the list becomes HTML, since Markdown could
        // not show the number.
        const GumboAttribute* start = attribute(n, "start");
        if (start == nullptr) return 1;
        std::string_view v = start->value;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n')) v.remove_suffix(1);
        if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), is_digit)) {
            // A start that is not a whole number counts as none.
            bool number = !v.empty() && std::all_of(v.begin() + (v.front() == '-' || v.front() == '+' ? 1 : 0), v.end(), is_digit) &&
                          v.size() > (v.front() == '-' || v.front() == '+' ? 1u : 0u);
            if (number) return std::nullopt;
            return 1;
        }
        // At most nine digits at this point, so the conversion can neither fail nor overflow.
        return std::stoll(std::string(v));
    }

    static bool first_item_has_content(const GumboNode* list) {
        // Only the first li counts: CommonMark does not let a list interrupt a paragraph when its
        // first item is empty.
        for (unsigned i = 0; i < children(list).length; ++i) {
            const GumboNode* item = child(list, i);
            if (tag_of(item) != GUMBO_TAG_LI) continue;
            for (unsigned k = 0; k < children(item).length; ++k)
                if (!is_ignorable(child(item, k))) return true;
            return false;
        }
        return false;
    }

    // Whether every item is one paragraph at most, then lists: written without blank lines.
    static bool tight_list(const GumboNode* list) {
        // An item with "a" and a nested list is tight, one with two p elements is not. A single
        // loose item makes the whole list loose, because Markdown decides this for the list and
        // not for the item.
        for (unsigned i = 0; i < children(list).length; ++i) {
            const GumboNode* item = child(list, i);
            if (tag_of(item) != GUMBO_TAG_LI) continue;
            bool text_seen = false;
            bool list_seen = false;
            for (unsigned k = 0; k < children(item).length; ++k) {
                const GumboNode* c = child(item, k);
                if (is_ignorable(c)) continue;
                if (is_list(c)) {
                    // A list can follow a paragraph line only when it starts with an item that
                    // has content and, numbered, with 1.
                    if (text_seen && !list_seen && (tag_of(c) == GUMBO_TAG_OL && list_start(c) != 1)) return false;
                    if (text_seen && !list_seen && !first_item_has_content(c)) return false;
                    list_seen = true;
                    continue;
                }
                // A second paragraph, or text after a nested list, needs a blank line to stand
                // apart.
                if (list_seen || text_seen) return false;
                if (tag_of(c) == GUMBO_TAG_P) {
                    text_seen = true;
                    continue;
                }
                // Quotes, code, tables and the like get blank lines around them, and so does the
                // list.
                if (is_block_node(c)) return false;
                // The inline run: everything up to the next block.
                text_seen = true;
                while (k + 1 < children(item).length && !is_block_node(child(item, k + 1))) ++k;
            }
        }
        return true;
    }

    bool list(const GumboNode* n, char marker_before, block_state& state) {
        bool ordered = tag_of(n) == GUMBO_TAG_OL;
        std::optional<long long> start = ordered ? list_start(n) : 1;
        // The tests up to the choice of the marker run before a line is written, so returning
        // false here leaves the output untouched.
        if (!start) return false;
        bool items = false;
        for (unsigned i = 0; i < children(n).length; ++i) {
            const GumboNode* c = child(n, i);
            // Content outside the items has no place in a Markdown list.
            if (tag_of(c) != GUMBO_TAG_LI && !is_ignorable(c)) return false;
            items = items || tag_of(c) == GUMBO_TAG_LI;
        }
        if (!items) return false;
        // A list right after another of the same kind needs another marker, or they would join.
        char marker = ordered ? (marker_before == '.' ? ')' : '.') : (marker_before == '-' ? '*' : '-');
        bool tight = tight_list(n);
        long long number = *start;
        bool first = true;
        for (unsigned i = 0; i < children(n).length; ++i) {
            const GumboNode* item = child(n, i);
            if (tag_of(item) != GUMBO_TAG_LI) continue;
            if (!first && !tight) line("");
            first = false;
            std::string bullet = ordered ? std::to_string(number++) + marker : std::string(1, marker);
            // Later lines are indented to where the item's text starts: "9." needs three spaces
            // and "10." four. With fewer they would fall out of the item. The prefix stays on the
            // stack just while this item is written.
            prefixes_.push_back({bullet + " ", std::string(bullet.size() + 1, ' '), false});
            std::vector<const GumboNode*> content = children_list(item);
            // An empty item is its bullet alone; without this line it would vanish and the numbers
            // after it would be off.
            if (std::all_of(content.begin(), content.end(), is_ignorable)) line("");
            else blocks(content, !tight);
            prefixes_.pop_back();
        }
        // Lets block() give a list of the same kind that follows directly another marker.
        state.last_list = tag_of(n);
        state.last_marker = marker;
        return true;
    }

    // ---- Block quotes

    void quote(const GumboNode* n) {
        // Both forms are the same, as each line of a quote carries the sign, blank ones included;
        // line() trims those to ">".
        prefixes_.push_back({"> ", "> ", false});
        std::vector<const GumboNode*> content = children_list(n);
        if (std::all_of(content.begin(), content.end(), is_ignorable)) line("");
        else blocks(content, true);
        prefixes_.pop_back();
    }

    // ---- Code blocks

    static std::string language(const GumboNode* n) {
        // The first class of the form "language-x" wins: "hljs language-cpp" gives "cpp". A bare
        // "language-" is passed over.
        const GumboAttribute* cls = attribute(n, "class");
        if (cls == nullptr) return "";
        std::string_view classes = cls->value;
        std::size_t at = 0;
        while (at < classes.size()) {
            std::size_t end = classes.find_first_of(" \t\n\f\r", at);
            if (end == std::string_view::npos) end = classes.size();
            std::string_view word = classes.substr(at, end - at);
            if (word.substr(0, 9) == "language-" && word.size() > 9) return std::string(word.substr(9));
            at = end + 1;
        }
        return "";
    }

    bool code_block(const GumboNode* pre) {
        // Text alone, or one code element holding text alone.
        const GumboNode* holder = pre;
        // Comments are left out of the count, so a code element beside a comment is still alone in
        // the pre.
        std::vector<const GumboNode*> content;
        for (unsigned i = 0; i < children(pre).length; ++i)
            if (child(pre, i)->type != GUMBO_NODE_COMMENT) content.push_back(child(pre, i));
        if (content.size() == 1 && tag_of(content[0]) == GUMBO_TAG_CODE) holder = content[0];
        std::string text;
        bool comment = false;
        for (unsigned i = 0; i < children(holder).length; ++i) {
            const GumboNode* c = child(holder, i);
            if (c->type == GUMBO_NODE_COMMENT) {
                comment = true;
                continue;
            }
            // A fenced block shows its content literally, so it can hold neither formatting nor a
            // character written as a reference. Returning false has the pre written as HTML.
            if (!is_text(c) || any_marked(guards_.marks(c))) return false;
            text += text_of(c);
        }
        if (comment && guards_.occurs(text)) return false;
        std::string lang = language(holder);
        // The class on the code element comes first, the one on the pre is the second choice.
        if (lang.empty() && holder != pre) lang = language(pre);
        // A fence longer than any run of its character inside.
        char fence_char = lang.find('`') == std::string::npos ? '`' : '~';
        std::size_t longest = 0;
        for (std::size_t i = 0; i < text.size();) {
            std::size_t run = 0;
            while (i + run < text.size() && text[i + run] == fence_char) ++run;
            longest = std::max(longest, run);
            i += run == 0 ? 1 : run;
        }
        // Three characters at least, and more when the text has a run that long: three backticks
        // inside give a fence of four. A language name with a backtick in it switches to "~",
        // since the line that opens a backtick fence may not contain one.
        std::string fence(std::max<std::size_t>(3, longest + 1), fence_char);
        std::string info;
        // Escapes and references work in the info string too, so these characters are escaped to
        // come out as they are.
        for (std::size_t i = 0; i < lang.size(); ++i) {
            char c = lang[i];
            if (is_ascii_punct(static_cast<unsigned char>(c)) && (c == '\\' || c == '`' || c == '~' || (c == '&' && starts_character_reference(lang, i))))
                info += '\\';
            info += c;
        }
        line(fence + info);
        if (!text.empty()) {
            // The closing fence starts on a new line in any case; with the last line feed left in,
            // the code would end in an extra blank line.
            if (text.back() == '\n') text.pop_back();
            lines(text, true);
        }
        line(fence);
        return true;
    }

    // ---- Tables: GitHub's form when every row has the header's cells, each holding inline
    // content only, without merged cells; HTML otherwise.

    static std::vector<const GumboNode*> rows(const GumboNode* table, bool& ok) {
        // Collects the rows of the sections and of the table itself in document order. A caption
        // or column group clears ok, as Markdown has no place for it; the rows found are then of
        // no use.
        std::vector<const GumboNode*> found;
        for (unsigned i = 0; i < children(table).length && ok; ++i) {
            const GumboNode* c = child(table, i);
            if (is_ignorable(c)) continue;
            GumboTag tag = tag_of(c);
            if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) {
                for (unsigned k = 0; k < children(c).length; ++k) {
                    const GumboNode* row = child(c, k);
                    if (is_ignorable(row)) continue;
                    if (tag_of(row) != GUMBO_TAG_TR) ok = false;
                    else found.push_back(row);
                }
            } else if (tag == GUMBO_TAG_TR) {
                found.push_back(c);
            } else {
                ok = false;
            }
        }
        return found;
    }

    static std::vector<const GumboNode*> cells(const GumboNode* row, GumboTag want, bool& ok) {
        // want is th for the first row and td for the others; a cell of the other kind, a merged
        // cell or block content clears ok. The caller must look at ok before it uses the list.
        std::vector<const GumboNode*> found;
        for (unsigned i = 0; i < children(row).length; ++i) {
            const GumboNode* c = child(row, i);
            if (is_ignorable(c)) continue;
            if (tag_of(c) != want) {
                ok = false;
                continue;
            }
            for (const char* span : {"colspan", "rowspan"}) {
                const GumboAttribute* a = attribute(c, span);
                if (a != nullptr && std::string_view(a->value) != "1") ok = false;
            }
            for (unsigned k = 0; k < children(c).length; ++k)
                if (!inline_writer::convertible(child(c, k))) ok = false;
            found.push_back(c);
        }
        return found;
    }

    static std::string alignment(const GumboNode* cell) {
        // A text-align in the style replaces the align attribute. "text-align: Center;" yields
        // "Center", then "center" and ":---:". Other values, such as "justify", give the neutral
        // "---".
        std::string how;
        if (const GumboAttribute* align = attribute(cell, "align")) how = align->value;
        if (const GumboAttribute* style = attribute(cell, "style")) {
            std::string s = style->value;
            std::size_t at = s.find("text-align");
            if (at != std::string::npos) {
                std::size_t colon = s.find(':', at);
                if (colon != std::string::npos) {
                    std::size_t v = s.find_first_not_of(" \t", colon + 1);
                    std::size_t end = s.find_first_of("; \t", v);
                    if (v != std::string::npos) how = s.substr(v, end == std::string::npos ? std::string::npos : end - v);
                }
            }
        }
        std::transform(how.begin(), how.end(), how.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (how == "left") return ":---";
        if (how == "center") return ":---:";
        if (how == "right") return "---:";
        return "---";
    }

    std::optional<std::string> cell_text(const GumboNode* cell) {
        inline_options options;
        // A row is one line of the source, so breaks inside a cell become tags.
        options.single_line = true;
        options.table_cell = true;
        inline_writer writer(guards_, options);
        for (unsigned i = 0; i < children(cell).length; ++i) writer.node(child(cell, i));
        return writer.finish();
    }

    bool table(const GumboNode* n) {
        bool ok = true;
        std::vector<const GumboNode*> all_rows = rows(n, ok);
        if (!ok || all_rows.empty()) return false;
        // Markdown tables must have a header, so a first row without th cells rules the form out.
        std::vector<const GumboNode*> head = cells(all_rows[0], GUMBO_TAG_TH, ok);
        if (!ok || head.empty()) return false;
        std::vector<std::vector<const GumboNode*>> body;
        for (std::size_t r = 1; r < all_rows.size(); ++r) {
            body.push_back(cells(all_rows[r], GUMBO_TAG_TD, ok));
            // Markdown would fill up a short row and cut a long one, so rows of unequal length are
            // left to HTML.
            if (!ok || body.back().size() != head.size()) return false;
        }
        // The rows are collected and written at the end, so that a failure in a late row leaves
        // nothing behind in the output.
        std::vector<std::string> written;
        auto row_text = [&](const std::vector<const GumboNode*>& row) -> std::optional<std::string> {
            std::string text = "|";
            for (const GumboNode* cell : row) {
                std::optional<std::string> content = cell_text(cell);
                if (!content) return std::nullopt;
                text += " " + *content + " |";
            }
            return text;
        };
        std::optional<std::string> header = row_text(head);
        if (!header) return false;
        written.push_back(*header);
        // The second line is what makes it a table; it takes the alignment of each column from its
        // header cell.
        std::string delimiter = "|";
        for (const GumboNode* cell : head) delimiter += " " + alignment(cell) + " |";
        written.push_back(delimiter);
        for (const auto& row : body) {
            std::optional<std::string> text = row_text(row);
            if (!text) return false;
            written.push_back(*text);
        }
        for (const std::string& row : written) line(row);
        return true;
    }

    std::string& out_;
    const guard& guards_;
    // One entry for each list item and quote that is open, the outermost first. Each is removed by
    // the method that added it.
    std::vector<line_prefix> prefixes_;
    bool wrote_html_ = false;
};

}  // namespace

// Decides between inline run and block. Text, comments, SVG and MathML count as inline, and so do
// unknown elements, such as custom ones; an element missing from the list counts as a block.
bool is_phrasing(const GumboNode* node) {
    if (!is_element(node)) return true;
    if (node->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return true;
    switch (node->v.element.tag) {
        case GUMBO_TAG_A: case GUMBO_TAG_ABBR: case GUMBO_TAG_AREA: case GUMBO_TAG_AUDIO: case GUMBO_TAG_B:
        case GUMBO_TAG_BDI: case GUMBO_TAG_BDO: case GUMBO_TAG_BR: case GUMBO_TAG_BUTTON: case GUMBO_TAG_CANVAS:
        case GUMBO_TAG_CITE: case GUMBO_TAG_CODE: case GUMBO_TAG_DATA: case GUMBO_TAG_DATALIST: case GUMBO_TAG_DEL:
        case GUMBO_TAG_DFN: case GUMBO_TAG_EM: case GUMBO_TAG_EMBED: case GUMBO_TAG_I: case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_INS: case GUMBO_TAG_KBD: case GUMBO_TAG_LABEL:
        case GUMBO_TAG_MAP: case GUMBO_TAG_MARK: case GUMBO_TAG_METER: case GUMBO_TAG_NOSCRIPT:
        case GUMBO_TAG_OBJECT: case GUMBO_TAG_OUTPUT: case GUMBO_TAG_PROGRESS: case GUMBO_TAG_Q:
        case GUMBO_TAG_RUBY: case GUMBO_TAG_RB: case GUMBO_TAG_RP: case GUMBO_TAG_RT: case GUMBO_TAG_RTC:
        case GUMBO_TAG_S: case GUMBO_TAG_SAMP: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_SELECT: case GUMBO_TAG_SMALL:
        case GUMBO_TAG_SPAN: case GUMBO_TAG_STRONG: case GUMBO_TAG_SUB: case GUMBO_TAG_SUP:
        case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_TIME: case GUMBO_TAG_U:
        case GUMBO_TAG_VAR: case GUMBO_TAG_VIDEO: case GUMBO_TAG_WBR: case GUMBO_TAG_FONT: case GUMBO_TAG_BIG:
        case GUMBO_TAG_STRIKE: case GUMBO_TAG_TT: case GUMBO_TAG_ACRONYM: case GUMBO_TAG_NOBR:
        case GUMBO_TAG_IMAGE: case GUMBO_TAG_BLINK: case GUMBO_TAG_SPACER: case GUMBO_TAG_KEYGEN:
        case GUMBO_TAG_UNKNOWN:
            return true;
        default: return false;
    }
}

// Looks below the node for an element that is not inline, such as a div inside a link;
// is_block_node() then treats the outer element as a block too. It uses a stack of its own instead
// of recursion and returns at the first find.
bool holds_block(const GumboNode* node) {
    if (!is_element(node)) return false;
    std::vector<const GumboNode*> stack{node};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        for (unsigned i = 0; i < children(n).length; ++i) {
            const GumboNode* c = child(n, i);
            if (!is_element(c)) continue;
            if (!is_phrasing(c)) return true;
            stack.push_back(c);
        }
    }
    return false;
}

std::string html_to_markdown(std::string_view html, const std::vector<std::string>& guarded) {
    // The tree must live until the conversion is done: the writers hold views into its texts, and
    // the guard compares with the source text it refers to. The guard in turn borrows the caller's
    // list.
    std::unique_ptr<html_tree> tree = parse_html_body(html);
    guard guards(guarded);
    std::string out;
    // A guess at the size that avoids most of the regrowth; the result may be longer or shorter.
    out.reserve(html.size());
    markdown_writer writer(out, guards);
    // Each line written ends in a line feed. A body with nothing but white space and comments
    // gives an empty string.
    writer.container(tree->root());
    return out;
}

}  // namespace folvane::templates

#else

namespace folvane::templates {

// Without a parser: never reached, since the template scan refuses templates that ask for Markdown.
std::string html_to_markdown(std::string_view html, const std::vector<std::string>&) { return std::string(html); }

}  // namespace folvane::templates

#endif
