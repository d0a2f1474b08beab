// The property that proves the Markdown conversion: rendered back to HTML by cmark-gfm (tables and
// strikethrough on, raw HTML allowed), the Markdown gives the same document as the body. Checked on
// the sample account's bodies, on bodies made to hit each construct and trap, and on seeded random
// documents. Runs natively only: cmark-gfm is a Debian library that the Windows build does not have
// (the converter's own tests run under wine too).
//
// "The same document": both are parsed as HTML5 and compared after this normalisation:
// - comments dropped; b/strong, i/em and s/strike/del counted as one;
// - white space as HTML shows it: runs collapsed outside preformatted text, the space at either
//   end of an inline element moved out of it, white space beside blocks dropped; one line feed at
//   the end of a <pre> dropped; blank lines in scripts and styles dropped;
// - a run of inline content standing in the body, a block quote, a list item or beside blocks
//   counted as a paragraph (CommonMark writes paragraphs, and its tight lists leave them out);
// - <pre><code> counted as <pre>, with the code block's language; thead, tbody, tfoot left out;
// - the attributes of the elements that Markdown can write compared only for href, src, alt (an
//   absent alt as an empty one), title and the language, addresses after percent-decoding;
//   attributes whose names HTML tags in Markdown cannot carry left out, and elements whose names
//   they cannot carry left out with their content kept.
#include <gtest/gtest.h>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "templates/html_parse.h"
#include "templates/markdown.h"
#include "templates/placeholder_filters.h"

namespace folvane::templates {
namespace {

// ---- cmark-gfm -----------------------------------------------------------------------------------

std::string render_commonmark(const std::string& markdown) {
    // Registration has to come before the lookup below, which finds an extension by name only once
    // it is registered. Calling this again for every document does no harm, since the library
    // registers its core extensions once.
    cmark_gfm_core_extensions_ensure_registered();
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_UNSAFE);
    // The extensions must be attached before any text is fed, because they take part in parsing.
    // Without them a table or a struck-out text would come back as plain characters and the
    // comparison would fail.
    for (const char* name : {"table", "strikethrough"})
        cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    cmark_node* document = cmark_parser_finish(parser);
    // Without the unsafe option the renderer replaces raw HTML with a placeholder comment and
    // empties links such as javascript: ones, so what the converter leaves as HTML could not be
    // compared. The extension list belongs to the parser, which is why the parser is freed only
    // after rendering.
    char* html = cmark_render_html(document, CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(parser));
    std::string result(html);
    // The renderer hands over a buffer that the caller must release. It comes from the library's
    // default allocator, so free() matches it, and the text has been copied into the result by
    // now.
    free(html);
    cmark_node_free(document);
    cmark_parser_free(parser);
    return result;
}

// ---- The normalised document ----------------------------------------------------------------------

struct doc_node {
    // Tells the two kinds of node apart. A text node uses only the value; the attributes and
    // children stay empty.
    bool text = false;
    std::string value;  // the text, or the element's name
    // Being a sorted map, it makes the order in which attributes were written irrelevant. It also
    // carries the private key "\x01inline", which cannot clash with a real attribute, since
    // attribute_name_fits demands a letter, an underscore or a colon at the start.
    std::map<std::string, std::string> attributes;
    std::vector<doc_node> children;
};

// The white space that HTML collapses. The no-break space is not among it: its UTF-8 bytes C2 A0
// count as ordinary characters and so survive the collapsing.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Expects the folded name, so "strong" and not "b". For the names listed here element() drops
// every attribute but the few that Markdown can express; any other element is compared with all
// its writable attributes.
bool written_as_markdown(const std::string& name) {
    static const char* const names[] = {"p", "h1", "h2", "h3", "h4", "h5", "h6", "em", "strong", "del", "code",
                                        "pre", "a", "img", "ul", "ol", "li", "blockquote", "hr", "br",
                                        "table", "tr", "th", "td"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Elements whose text is compared as it stands. element() passes this down to everything inside
// them, and tidy() does not move the spaces at their ends outwards.
bool preserves_space(const std::string& name) {
    return name == "pre" || name == "textarea" || name == "listing" || name == "script" || name == "style" ||
           name == "xmp" || name == "plaintext";
}

// The form of a tag name in CommonMark raw HTML: an ASCII letter, then letters, digits or hyphens.
// "my-element" fits, while "o:p" does not, so add() puts its content straight into the parent. The
// casts matter because the character functions are undefined for negative values, which bytes of
// UTF-8 text can be.
bool tag_name_fits(const std::string& name) {
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// The form of an attribute name in CommonMark raw HTML. The HTML5 parser accepts far more, for
// instance a name with a quote in it after broken markup, and such a name could not come back from
// the rendered side.
bool attribute_name_fits(const std::string& name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_' || name[0] == ':'))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '-';
    });
}

// Brings both sides to one spelling, since the renderer percent-encodes characters in addresses: a
// body's "a b.png" returns as "a%20b.png" and both become "a b.png". It decodes once only, so
// "%2541" gives "%41" and not "A".
std::string percent_decoded(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The bound makes sure that two more characters exist, and the digit tests that std::stoi
        // cannot throw. A per cent sign without two hex digits after it, as in "100%" or "%zz", is
        // copied unchanged.
        if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
            out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

std::string language_of(const std::string& classes) {
    std::istringstream words(classes);
    // Takes the first class with something after the nine characters of "language-". "note
    // language-cpp" gives "cpp"; a bare "language-" is passed over, and the empty result means no
    // language.
    std::string word;
    while (words >> word)
        if (word.rfind("language-", 0) == 0 && word.size() > 9) return word.substr(9);
    return "";
}

// Turns a Gumbo tree into doc_nodes. element() and add() call each other down the tree, and tidy()
// runs on an element once its children are complete, so white space works its way outwards one
// level at a time. It holds no state of its own.
struct normaliser {
    // A phrasing node that holds no block.
    static bool inline_node(const GumboNode* n) { return is_phrasing(n) && !holds_block(n); }

    static doc_node text_node(std::string value) {
        doc_node t;
        t.text = true;
        t.value = std::move(value);
        return t;
    }

    // Builds the normalised copy of an element: name, attributes, children, then white space. The
    // order matters, as the attribute filter needs the folded name and tidy() needs finished
    // children. keep_space is true inside preformatted content and is inherited by everything
    // below it.
    doc_node element(const GumboNode* n, bool keep_space) const {
        const GumboElement& e = n->v.element;
        doc_node out;
        out.value = element_name(e);
        // Recorded now because the test looks at the Gumbo node, which a doc_node does not refer
        // to. is_inline() reads it later, and canonical() leaves it out of the text.
        out.attributes.emplace("\x01inline", inline_node(n) ? "1" : "0");
        if (out.value == "b") out.value = "strong";
        if (out.value == "i") out.value = "em";
        if (out.value == "s" || out.value == "strike") out.value = "del";
        bool markdown = written_as_markdown(out.value);
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            std::string name = a->name;
            if (!attribute_name_fits(name)) continue;
            // Classes, alignment, widths and a list's start are dropped here, on both sides alike.
            // Elements outside the Markdown set, such as a span or a div, keep them, because they
            // come through as HTML with their attributes.
            if (markdown && name != "href" && name != "src" && name != "alt" && name != "title") continue;
            out.attributes[name] = name == "href" || name == "src" ? percent_decoded(a->value) : a->value;
        }
        // The renderer writes an alt attribute for each Markdown image, even an empty one, so an
        // image without it in the body would otherwise differ.
        if (out.value == "img" && !out.attributes.count("alt")) out.attributes["alt"] = "";
        // The namespace test matters for names that exist in both worlds: a style element inside
        // an svg is foreign content and gets its white space collapsed like other text.
        bool keep = keep_space || (e.tag_namespace == GUMBO_NAMESPACE_HTML && preserves_space(out.value));

        std::vector<const GumboNode*> kids;
        for (unsigned i = 0; i < e.children.length; ++i) kids.push_back(static_cast<const GumboNode*>(e.children.data[i]));
        if (out.value == "pre") {
            std::string lang;
            const GumboAttribute* cls = gumbo_get_attribute(&e.attributes, "class");
            if (cls != nullptr) lang = language_of(cls->value);
            // Comments are ignored in deciding whether the <pre> holds a lone <code>. Any other
            // node beside it counts, even white space, and then the <code> stays an element of its
            // own.
            std::vector<const GumboNode*> significant;
            for (const GumboNode* k : kids)
                if (k->type != GUMBO_NODE_COMMENT) significant.push_back(k);
            if (significant.size() == 1 && is_html_tag(significant[0], GUMBO_TAG_CODE)) {
                const GumboAttribute* code_class = gumbo_get_attribute(&significant[0]->v.element.attributes, "class");
                // A language on the <code> wins over one on the <pre>. If the inner class names
                // none, the outer one stands, so <pre class="language-py"><code> still gives "py".
                if (code_class != nullptr && !language_of(code_class->value).empty()) lang = language_of(code_class->value);
                // The children of the <code> take its place, which makes <pre><code>x</code></pre>
                // and <pre>x</pre> the same tree.
                kids.clear();
                for (unsigned i = 0; i < significant[0]->v.element.children.length; ++i)
                    kids.push_back(static_cast<const GumboNode*>(significant[0]->v.element.children.data[i]));
            }
            // The class itself was filtered out above, as "pre" is a Markdown name, so the
            // language is kept under a key of its own. A lang attribute in the source is filtered
            // out too and cannot collide with it.
            if (!lang.empty()) out.attributes["lang"] = lang;
        }
        for (const GumboNode* k : kids) add(out, k, keep);
        // A fenced block is rendered with a line feed after its last line, whether or not the body
        // had one. Only one is taken off: "trailing\n\n" becomes "trailing\n", so a real blank
        // line at the end still counts.
        if (out.value == "pre" && !out.children.empty() && out.children.back().text) {
            std::string& last = out.children.back().value;
            if (!last.empty() && last.back() == '\n') last.pop_back();
        }
        if (out.value == "script" || out.value == "style") {
            for (doc_node& c : out.children) {
                if (!c.text) continue;
                std::string kept;
                // Rebuilds the text and decides at each line feed whether the line just finished
                // was blank. For "a\n\nb" the second line feed finds nothing after the first one
                // and is skipped, giving "a\nb". A line feed met while nothing has been kept yet
                // stays.
                for (char ch : c.value) {
                    if (ch == '\n') {
                        // A line of nothing but white space is dropped with its line feed.
                        std::size_t line_start = kept.rfind('\n');
                        line_start = line_start == std::string::npos ? 0 : line_start + 1;
                        if (std::all_of(kept.begin() + static_cast<std::ptrdiff_t>(line_start), kept.end(), space) &&
                            !kept.empty()) {
                            kept.resize(line_start);
                            if (kept.empty() || kept.back() == '\n') continue;
                        }
                    }
                    kept += ch;
                }
                c.value = kept;
            }
        }
        // Skipped for preformatted content, whose spaces are meaningful. The container test looks
        // at the children of the copy, so it can only be made after the loop that adds them.
        if (!keep) tidy(out, is_block_container(out, n));
        return out;
    }

    // The type is tested first because the element member of the node's union may be read only for
    // an element.
    static bool is_html_tag(const GumboNode* n, GumboTag tag) {
        return (n->type == GUMBO_NODE_ELEMENT) && n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML &&
               n->v.element.tag == tag;
    }

    // Appends one source node to the parent, as text, as an element or, for wrappers that do not
    // count, as their content. Since a dropped comment leaves no trace, "a<!-- c -->b" ends up as
    // the single text "ab".
    void add(doc_node& parent, const GumboNode* k, bool keep) const {
        if (k->type == GUMBO_NODE_COMMENT) return;
        if (k->type == GUMBO_NODE_TEXT || k->type == GUMBO_NODE_WHITESPACE || k->type == GUMBO_NODE_CDATA) {
            std::string value = k->v.text.text;
            if (!keep) {
                std::string collapsed;
                // Collapses within this node only. When two text nodes are joined below, as with
                // "a " and " b" around a comment, two spaces can meet; tidy() collapses those
                // afterwards.
                for (char c : value) {
                    if (space(c)) {
                        if (collapsed.empty() || collapsed.back() != ' ') collapsed += ' ';
                    } else {
                        collapsed += c;
                    }
                }
                value = collapsed;
            }
            if (!parent.children.empty() && parent.children.back().text) parent.children.back().value += value;
            else parent.children.push_back(text_node(value));
            return;
        }
        // A template node stores its data in the element member as well, so it can be treated like
        // an element. Other kinds of node are ignored.
        if (k->type != GUMBO_NODE_ELEMENT && k->type != GUMBO_NODE_TEMPLATE) return;
        std::string name = element_name(k->v.element);
        // The parser adds a tbody even where the source has none, and where the head ends can
        // differ between body and rendering. Putting the rows straight into the table removes both
        // differences.
        if (name == "thead" || name == "tbody" || name == "tfoot" || !tag_name_fits(name)) {
            for (unsigned i = 0; i < k->v.element.children.length; ++i)
                add(parent, static_cast<const GumboNode*>(k->v.element.children.data[i]), keep);
            return;
        }
        parent.children.push_back(element(k, keep));
    }

    // Reads the mark that element() left. A node without it counts as a block, which is what the
    // paragraphs made up in tidy() rely on.
    static bool is_inline(const doc_node& n) {
        if (n.text) return true;
        auto it = n.attributes.find("\x01inline");
        return it != n.attributes.end() && it->second == "1";
    }

    static bool is_block_container(const doc_node& n, const GumboNode* source) {
        // These always get their inline runs wrapped, even with no block inside: <li>x</li> and
        // <li><p>x</p></li>, the tight and the loose form of an item, come out alike.
        if (n.value == "body" || n.value == "html" || n.value == "blockquote" || n.value == "li") return true;
        // A phrasing element gets no paragraphs, even when it holds a block. Other elements get
        // them only for mixed content: <div>text</div> stays bare, but in <div>text<p>x</p></div>
        // the text is wrapped.
        if (is_phrasing(source)) return false;
        return std::any_of(n.children.begin(), n.children.end(), [](const doc_node& c) { return !is_inline(c); });
    }

    // Moves white space out of inline elements, drops it beside blocks, and makes every inline run
    // of a block container a paragraph.
    static void tidy(doc_node& n, bool block_container) {
        // White space at either end of an inline element moves out of it.
        std::vector<doc_node> hoisted;
        for (doc_node& c : n.children) {
            bool lead = false, trail = false;
            // Only inline elements give up their outer spaces; for a textarea and its like they
            // are content. In "a<em> b </em>c" the <em> keeps "b" and the text around it becomes
            // "a " and " c".
            if (!c.text && is_inline(c) && !preserves_space(c.value)) {
                // Only white space inside: it moves out behind.
                if (c.children.size() == 1 && c.children[0].text &&
                    c.children[0].value.find_first_not_of(' ') == std::string::npos) {
                    // Handled apart from the loops below, which would report the same space only
                    // as a leading one. <strong> </strong> becomes an empty element followed by a
                    // space.
                    c.children.clear();
                    trail = true;
                }
                while (!c.children.empty() && c.children.front().text && !c.children.front().value.empty() &&
                       c.children.front().value.front() == ' ') {
                    c.children.front().value.erase(0, 1);
                    lead = true;
                    // An emptied text node is removed at once, so that the loop can go on to the
                    // node behind it. The same holds for the loop at the other end.
                    if (c.children.front().value.empty()) c.children.erase(c.children.begin());
                }
                while (!c.children.empty() && c.children.back().text && !c.children.back().value.empty() &&
                       c.children.back().value.back() == ' ') {
                    c.children.back().value.pop_back();
                    trail = true;
                    if (c.children.back().value.empty()) c.children.pop_back();
                }
            }
            // The order of these steps keeps the reading order: leading space, element, trailing
            // space. append_text() joins a space to the text before it, so spaces from both sides
            // of a tag end up in one string, where the next loop can collapse them.
            if (lead) append_text(hoisted, " ");
            if (c.text) append_text(hoisted, c.value);
            else hoisted.push_back(std::move(c));
            if (trail) append_text(hoisted, " ");
        }
        // Collapse the spaces that meet.
        for (doc_node& c : hoisted) {
            if (!c.text) continue;
            std::string collapsed;
            for (char ch : c.value)
                if (!(ch == ' ' && !collapsed.empty() && collapsed.back() == ' ')) collapsed += ch;
            c.value = collapsed;
        }
        n.children.clear();
        if (!block_container) {
            n.children = std::move(hoisted);
            // A block such as a paragraph or heading shows no space at its edges. An inline
            // element must keep its own for now, because the parent's tidy() has still to move
            // them out.
            if (!is_inline(n)) drop_line_edge_spaces(n.children);
            return;
        }
        std::vector<doc_node> run;
        // Closes the inline run gathered so far. A run of nothing but spaces, such as a line feed
        // between two blocks, vanishes; any element in it, even an empty one, makes it count as a
        // paragraph.
        auto flush = [&]() {
            bool visible = std::any_of(run.begin(), run.end(), [](const doc_node& c) {
                return !c.text || c.value.find_first_not_of(' ') != std::string::npos;
            });
            if (visible) {
                if (run.size() == 1 && !run[0].text && run[0].value == "p") {
                    n.children.push_back(std::move(run[0]));
                } else {
                    // This paragraph has no inline mark and no attributes, so it is treated as a
                    // block from here on and is written exactly like a <p> from the source.
                    doc_node p;
                    p.value = "p";
                    p.children = std::move(run);
                    drop_line_edge_spaces(p.children);
                    n.children.push_back(std::move(p));
                }
            }
            // The run may have been moved from, which leaves its content unspecified; clearing it
            // gives the next run a known start.
            run.clear();
        };
        for (doc_node& c : hoisted) {
            if (is_inline(c)) {
                run.push_back(std::move(c));
            } else {
                // The run before a block has to be closed before the block is added, or the two
                // would change places.
                flush();
                n.children.push_back(std::move(c));
            }
        }
        // Inline content after the last block, or a container with no block at all, is still
        // waiting in the run here.
        flush();
    }

    // An element that shows nothing: no content, and not one that is something by itself.
    static bool invisible(const doc_node& n) {
        // Used only to decide whether an element lies between a space and the edge of a line. An
        // empty <em> does not, so the space behind it still goes; an <img> does. The element
        // itself stays in the tree.
        if (n.text) return n.value.empty();
        static const char* const shown[] = {"img", "input", "br", "hr", "wbr", "embed", "iframe", "video",
                                            "audio", "canvas", "svg", "math", "object", "textarea", "select"};
        return n.children.empty() && std::find(std::begin(shown), std::end(shown), n.value) == std::end(shown);
    }

    // The spaces at the start and end of each line of a run of inline content are not shown:
    // at the run's ends and beside each <br>, at any depth, past elements that show nothing.
    static void drop_line_edge_spaces(std::vector<doc_node>& run) {
        // The run is walked once in each direction. Both walks begin at an edge, since the start
        // and the end of the run are themselves line edges.
        bool line_start = true;
        edge_spaces(run, line_start, false);
        bool line_end = true;
        edge_spaces(run, line_end, true);
    }

    // Walks the list in one direction and trims the spaces met while at_edge is set. The flag is
    // shared by reference with the nested calls, so an edge carries over into and out of elements.
    // For "a <br> b" the forward walk trims " b" to "b" and the backward one "a " to "a".
    static void edge_spaces(std::vector<doc_node>& list, bool& at_edge, bool backwards) {
        auto visit = [&](doc_node& c) {
            if (!c.text && c.value == "br") {
                at_edge = true;
                return;
            }
            if (c.text) {
                if (at_edge) {
                    if (backwards) {
                        std::size_t last = c.value.find_last_not_of(' ');
                        c.value.resize(last == std::string::npos ? 0 : last + 1);
                    } else {
                        std::size_t first = c.value.find_first_not_of(' ');
                        c.value.erase(0, first == std::string::npos ? c.value.size() : first);
                    }
                }
                // A text trimmed down to nothing leaves the flag set, so the next text is trimmed
                // as well. The first visible character ends the edge.
                if (!c.value.empty()) at_edge = false;
                return;
            }
            if (!c.children.empty()) edge_spaces(c.children, at_edge, backwards);
            else if (!invisible(c)) at_edge = false;
        };
        if (backwards) {
            for (auto it = list.rbegin(); it != list.rend(); ++it) visit(*it);
        } else {
            for (doc_node& c : list) visit(c);
        }
        // Emptied texts are removed only after the walk, as erasing during it would invalidate the
        // iterators in use.
        list.erase(std::remove_if(list.begin(), list.end(), [](const doc_node& c) { return c.text && c.value.empty(); }),
                   list.end());
    }

    // Joins neighbouring texts instead of listing them side by side. Collapsing works on one
    // string at a time and would miss two spaces held in separate nodes.
    static void append_text(std::vector<doc_node>& list, const std::string& value) {
        if (!list.empty() && list.back().text) list.back().value += value;
        else list.push_back(text_node(value));
    }
};

// Writes the tree as text for comparison, not as HTML for a browser: a <br> gets an end tag too.
// Escaping "<" and "&" in text keeps a literal "<b>" from looking like the element.
void canonical(const doc_node& n, std::string& out) {
    if (n.text) {
        for (char c : n.value) {
            if (c == '<') out += "&lt;";
            else if (c == '&') out += "&amp;";
            else out += c;
        }
        return;
    }
    out += "<" + n.value;
    // Names that begin with \x01 are internal marks and are skipped, so a made-up paragraph
    // without the mark equals a real one that has it.
    for (const auto& [name, value] : n.attributes)
        if (name[0] != '\x01') out += " " + name + "=\"" + value + "\"";
    out += ">";
    for (const doc_node& c : n.children) canonical(c, out);
    out += "</" + n.value + ">";
}

std::string normalised(const std::string& html) {
    // The tree owns the Gumbo nodes and has to outlive element(), which reads them. The doc_nodes
    // copy their strings and do not depend on it afterwards.
    std::unique_ptr<html_tree> tree = parse_html_body(html);
    normaliser norm;
    doc_node root = norm.element(tree->root(), false);
    // Gives the outermost element one fixed name, so the result does not depend on what the root
    // node is called.
    root.value = "body";
    std::string out;
    canonical(root, out);
    return out;
}

// Where two canonical texts first differ, with some context.
std::string difference(const std::string& a, const std::string& b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    // Starts up to 80 characters before the first difference; the test keeps the unsigned
    // subtraction from wrapping. With a difference at 100 both excerpts cover positions 20 to 219.
    // The start lies within both texts, so substr() cannot throw.
    std::size_t from = at > 80 ? at - 80 : 0;
    return "\n  body:     ..." + a.substr(from, 200) + "\n  rendered: ..." + b.substr(from, 200);
}

::testing::AssertionResult same_document(const std::string& html, const std::vector<std::string>& guarded = {}) {
    // Guarded strings change how the converter writes the Markdown but must not change what it
    // renders to, so the comparison below is the same with and without them.
    std::string markdown = html_to_markdown(html, guarded);
    std::string rendered = render_commonmark(markdown);
    std::string want = normalised(html);
    std::string got = normalised(rendered);
    if (want == got) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\nHTML:\n" << html << "\nMarkdown:\n" << markdown
                                         << "\nRendered:\n" << rendered << difference(want, got);
}

// ---- The corpus --------------------------------------------------------------------------------------

std::filesystem::path repo_root() { return std::filesystem::path(SOURCE_ROOT); }

// Gathers the html_body strings at every depth. An object that has one is still searched further,
// so bodies nested below it are found too; values that are neither object nor array end the
// recursion.
void collect_bodies(const json::value& v, std::vector<std::string>& bodies) {
    if (v.is_object()) {
        if (const json::value* body = v.find("html_body"); body != nullptr && body->is_string())
            bodies.emplace_back(body->text());
        for (std::size_t i = 0; i < v.member_count(); ++i) collect_bodies(v.member_value(i), bodies);
    } else if (v.is_array()) {
        for (const json::value& item : v.items()) collect_bodies(item, bodies);
    }
}

TEST(MarkdownRoundTrip, SampleAccountBodies) {
    // The path starts at SOURCE_ROOT, so the test does not depend on the directory it is run from.
    std::ifstream in(repo_root() / "examples" / "sample-account" / "account.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    json::parse_result parsed = json::parse(text.str());
    ASSERT_TRUE(parsed.ok) << parsed.error;
    std::vector<std::string> bodies;
    collect_bodies(parsed.doc, bodies);
    // Keeps the test from passing with nothing checked. If the sample file moved its bodies to
    // another key, the loop below would otherwise run over an empty list.
    ASSERT_GE(bodies.size(), 6u);
    for (const std::string& body : bodies) EXPECT_TRUE(same_document(body));
}

// Each construct of the conversion and each trap that converters fall into.
const char* const hand_corpus[] = {
    // Headings, paragraphs, breaks, emphasis, code.
    "<h1>Title</h1><h2>Sub <em>title</em></h2><h6>six</h6><p>Para one.</p><p>Para two</p>",
    "<p>a<br>b<br/>c</p><p><br>lead</p><p>trail<br></p><p>a<br><br>b</p><p><br></p>",
    "<p><b>bold</b>, <strong>strong</strong>, <i>it</i>, <em>em</em>, <s>s</s>, <strike>k</strike>, <del>d</del></p>",
    "<p>in<em>word</em>emphasis and <strong>x</strong>y and a<b>b</b>c</p>",
    "<p><em> spaced </em>and<strong> out </strong>.</p><p><strong>Note: </strong>text</p>",
    "<p><em><strong>both</strong></em> and <strong><em>both</em></strong> and <em>a<em>b</em>c</em></p>",
    "<p><em>(paren)</em>word and word<em>(paren)</em> and <em>*star*</em> and <em>_u_</em></p>",
    "<p><em>a</em><em>b</em> <strong>a</strong><strong>b</strong> <del>a</del><del>b</del></p>",
    "<p><em></em><strong> </strong><del></del><code></code><a href=\"x\"></a></p>",
    "<p>Use <code>a`b</code>, <code>``</code>, <code> x </code>, <code>a  b</code> and <code>`x`</code></p>",
    "<p><code>a</code><code>b</code> and <code>a<b>b</b></code></p>",
    // Text that looks like Markdown syntax.
    "<p>1986. A great year</p><p>2) two</p><p>*not emphasis*</p><p># not a heading</p><p>a | b</p>",
    "<p>- dash</p><p>+ plus</p><p>&gt; quote</p><p>=== </p><p>---</p><p>***</p><p>___</p><p>~~~</p>",
    "<p>[link](url) and ![img](src) and &lt;b&gt;tag&lt;/b&gt; and &lt;http://x.y&gt; and a\\b</p>",
    "<p>snake_case_name and _under_ and __init__ and a_ b _c</p><p>~~not struck~~ and ~tilde</p>",
    "<p>&amp;amp; &amp;copy; &amp;#123; &copy; &lt; &gt; &quot; &#39; AT&amp;T</p>",
    "<p>a&nbsp;b &nbsp;lead and trail&nbsp;</p><p>\xc2\xa0</p>",
    "<p>`tick` and ``two`` and \\`</p><p>Wow!<a href=\"u\">link</a></p>",
    "<p>text\n# not heading\n- not list\n1. not list</p>",
    "<h2>C# and F#</h2><h3>#hash</h3><h4>ends with #</h4>",
    // Links and images.
    "<p><a href=\"https://example.com/a_b?x=1&amp;y=2\">link</a> <a href=\"/a b/(c).html\" title=\"T &quot;q&quot;\">sp</a></p>",
    "<p><a href=\"\">empty</a> <a name=\"anchor\">anchor</a> <a href=\"#frag\"><em>em</em> link</a></p>",
    "<p><a href=\"u\"><img src=\"i.png\" alt=\"alt [x] *y*\"></a> <img src=\"a b.png\"> <img alt=\"no src\"></p>",
    "<p><img src=\"x.png\" alt=\"a\" title=\"t\" width=\"10\"></p><p><a href=\"a<b>c\">lt</a></p>",
    "<p><a href=\"javascript:alert(1)\">js</a> <a href=\"x\\y\">back</a></p>",
    // Lists.
    "<ul><li>one</li><li>two<ul><li>nested</li></ul></li></ul><ol><li>a</li><li>b</li></ol>",
    "<ol start=\"5\"><li>five</li><li>six</li></ol><ol start=\"0\"><li>zero</li></ol><ol start=\"-2\"><li>neg</li></ol>",
    "<ul><li><p>para</p><p>two</p></li><li>plain</li></ul>",
    "<ul><li>a</li></ul><ul><li>b</li></ul><ol><li>c</li></ol><ol><li>d</li></ol>",
    "<ul><li></li><li> </li><li><ul><li>only nested</li></ul></li></ul>",
    "<ul><li>item<blockquote><p>quote in item</p><ul><li>list in quote<ol><li>deep</li></ol></li></ul></blockquote></li></ul>",
    "<ul><li>a<ol start=\"3\"><li>three</li></ol></li></ul><ul><li>x<pre><code>code\n</code></pre></li></ul>",
    "<ol><li><h3>heading item</h3></li><li><pre>pre</pre></li><li><table><tr><th>t</th></tr></table></li></ol>",
    "<ul><li>a</li>text<li>b</li></ul>",
    // Block quotes and rules.
    "<blockquote>bare text</blockquote><blockquote><p>a</p><p>b</p></blockquote><blockquote></blockquote>",
    "<blockquote><blockquote><p>deep</p></blockquote><pre>code\n\nblank</pre></blockquote><hr><p>after</p>",
    // Preformatted text.
    "<pre><code class=\"language-cpp\">int main() {\n  return 0;\n}\n</code></pre>",
    "<pre>```\nfence inside\n````\n</pre><pre><code>~~~\n</code></pre><pre></pre>",
    "<pre>\n\nleading blank lines</pre><pre>trailing\n\n</pre><pre>  indented\n\ttab</pre>",
    "<pre><b>bold</b> in pre</pre><pre><code><span class=\"k\">int</span> x;</code></pre>",
    "<pre class=\"language-py\">print(1)</pre><pre><code class=\"language-a`b\">x</code></pre>",
    // Tables.
    "<table><thead><tr><th>A</th><th align=\"center\">B</th></tr></thead><tbody><tr><td>1</td><td>2|3</td></tr></tbody></table>",
    "<table><tr><th>x</th></tr><tr><td>a<br>b</td></tr><tr><td><code>a|b</code> <em>e</em></td></tr></table>",
    "<table><tr><td>no header</td></tr></table><table><tr><th colspan=\"2\">merged</th></tr><tr><td>a</td><td>b</td></tr></table>",
    "<table><tr><th>a</th><th>b</th></tr><tr><td>short</td></tr></table>",
    "<table><caption>c</caption><tr><th>a</th></tr></table><table><tr><th>h</th></tr><tr><td><p>block</p></td></tr></table>",
    "<table><tr><th style=\"text-align: right\">r</th><th></th></tr><tr><td></td><td>x</td></tr></table>",
    // What stays HTML.
    "<div class=\"note\"><p>inside <em>div</em></p>\n\n\n<p>blank lines</p></div>",
    "<div><pre>keep\n\n\nblank lines</pre></div><details><summary>S</summary><p>d</p></details>",
    "<p>x<sup>2</sup> and H<sub>2</sub>O and <kbd>Ctrl</kbd> and <span class=\"c\">*span*</span> and <u>u</u></p>",
    "<p><span>lead span</span> text</p><p><input type=\"checkbox\"></p><p><input> text</p>",
    "<p><iframe src=\"v\"></iframe></p><p>text <iframe src=\"v\"></iframe></p>",
    "<a href=\"x\"><div>block in link</div></a><span><p>block in span</p></span>",
    "<dl><dt>term</dt><dd>def</dd></dl><figure><img src=\"f.png\"><figcaption>cap</figcaption></figure>",
    "<p>a<script>if (a < b && c) {}</script>b</p><script>\nvar x = 1;\n\nvar y;\n</script><style>p{}</style>",
    "<p>svg <svg viewBox=\"0 0 1 1\"><circle r=\"1\"/></svg> inline</p><math><mi>x</mi></math>",
    "<video controls><source src=\"v.mp4\"></video><textarea>a\n\nb</textarea><p><textarea>t</textarea></p>",
    "<my-element data-x=\"1\">custom</my-element><p>text <my-element>inline</my-element></p>",
    "<center>old</center><font color=\"red\">font</font><p><font size=\"2\">in p</font></p>",
    // Comments, entities, empty elements, odd input.
    "<p>a<!-- comment -->b</p><!-- top --><p>c</p>",
    "<p></p><h2></h2><ul></ul><blockquote> </blockquote><table></table>",
    "bare text at the top <b>with bold</b><p>then a paragraph</p> and trailing text",
    "<p>unclosed <b>bold <i>both</p><p>next</b> para</p>",
    "<li>stray item</li><td>stray cell</td><p>x</td>y</p>",
    "<p>emoji \xf0\x9f\x98\x80 and \xe2\x80\x94 dash \xc2\xabquoted\xc2\xbb <em>\xc2\xabx\xc2\xbb</em>y</p>",
    "<p>\xe4\xb8\xad<em>\xe6\x96\x87</em>\xe5\xad\x97 and <strong>\xe2\x80\x9cq\xe2\x80\x9d</strong>\xe2\x80\x94</p>",
    "<p>tab\there and\nnew line and  many   spaces</p>",
    "<p>{{title}} and &#123;&#123;title}} and <code>&#123;&#123;json}}</code></p>",
};

TEST(MarkdownRoundTrip, HandMadeCorpus) {
    // An EXPECT lets the remaining cases run after a failure. The message carries the HTML, which
    // tells which entry failed.
    for (const char* html : hand_corpus) EXPECT_TRUE(same_document(html));
}

// Each search resumes one character after the last hit, so overlapping hits count: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(MarkdownRoundTrip, WhatTheBodyKeptFromLaterPassesStaysKept) {
    // Strings that later passes look for in the finished Markdown. The body below holds some of
    // them literally and others through character references or split by a comment, which would
    // turn into the same text if the converter simply decoded them.
    const std::vector<std::string> guarded = {"{{title}}", "{{json}}", "https://f.io/a.png"};
    const std::string html =
        "<p>{{title}} &#123;&#123;title}} {&#123;title}} <code>&#123;&#123;json}}</code> {<!-- -->{json}}</p>"
        "<pre>&#123;&#123;title&#125;&#125;</pre><pre><code>{{title}}</code></pre>"
        "<p><a href=\"https&#58;//f.io/a.png\" title=\"&#123;{json}}\">x</a> <img src=\"https://f.io/a.png\"></p>"
        "<div title=\"&#123;&#123;json}}\">&#123;&#123;title}}</div>";
    // Expected to hold {{title}} twice: once at the start of the first paragraph and once in the
    // <pre><code>. The other spellings in the body use references for at least one brace.
    std::string markdown = html_to_markdown(html, guarded);
    // Only the occurrences that the body wrote literally remain for the later passes.
    EXPECT_EQ(occurrences(markdown, "{{title}}"), 2u) << markdown;
    // No {{json}} is written literally: one uses references, one is split by a comment and one in
    // a title has its first brace as a reference. Dropping the comment without protecting the
    // braces would create one.
    EXPECT_EQ(occurrences(markdown, "{{json}}"), 0u) << markdown;
    // Only the image has the address in plain form. The link writes its colon as &#58; and must
    // not turn into a second hit.
    EXPECT_EQ(occurrences(markdown, "https://f.io/a.png"), 1u) << markdown;
    // The counts alone would also be met by a converter that lost text, so the rendering must
    // still show everything.
    EXPECT_TRUE(same_document(html, guarded));
}

// A value through the markdown filter renders as itself wherever a template puts it.
TEST(MarkdownRoundTrip, FilteredValuesRenderAsThemselves) {
    // None of these may contain "@" or "XYZZY". The first marks the place in the contexts and the
    // second stands in for the value in the expected text, where the replacing loop would not end
    // if a value brought it back.
    const std::string values[] = {"1986. A great year", "*a* _b_ **c** __d__", "# h", "a | b", "C #", "~~x~~ ~y~",
                                  "[l](u) ![i](s)", "<b>x</b> <http://a.b>", "&copy; &amp; &#123;", "- x", "+ y",
                                  "> q", "  two\nlines  ", "`code` ``", "a\\b\\", "===", "---", "x_y_z", "1) x",
                                  "Fish: \"Chips\" #1", "\t\ttabbed"};
    // Places with different rules of syntax: a paragraph, a heading, a table's header cell, a list
    // item, a link text and a quote. The last one puts the value both in mid-line and at the start
    // of a line.
    const std::string contexts[] = {"@", "# @", "| @ |\n| --- |", "- @", "[@](u)", "> @", "text @ text\n@"};
    for (const std::string& value : values) {
        for (const std::string& context : contexts) {
            std::string with_value = context;
            with_value.replace(with_value.find('@'), 1, filtered_value(value, placeholder_filter::markdown));
            // The contexts have at most two marks, so one further replacement is enough.
            if (with_value.find('@') != std::string::npos)
                with_value.replace(with_value.find('@'), 1, filtered_value(value, placeholder_filter::markdown));
            // Builds the expected document without the markdown filter: the context is rendered
            // around a plain word, then the word is replaced in the HTML by the escaped value. The
            // structure thus comes from the context alone, and the value can only appear as text.
            std::string with_word = context;
            for (std::size_t at = with_word.find('@'); at != std::string::npos; at = with_word.find('@'))
                with_word.replace(at, 1, "XYZZY");
            std::string expected = render_commonmark(with_word);
            for (std::size_t at = expected.find("XYZZY"); at != std::string::npos; at = expected.find("XYZZY"))
                expected.replace(at, 5, filtered_value(value, placeholder_filter::html));
            EXPECT_EQ(normalised(render_commonmark(with_value)), normalised(expected)) << value << " in " << context;
        }
    }
}

// ---- Random documents ---------------------------------------------------------------------------------

class generator {
public:
    // A seed gives the same document each time with the same build. std::uniform_int_distribution
    // may differ between standard libraries, and adding, removing or reordering draws changes the
    // documents of the seeds too, so a noted seed is good only for the code it was seen with.
    explicit generator(unsigned seed) : rng_(seed) {}

    std::string document() {
        std::string out;
        // Each top-level block starts at depth 0, the count from which the nesting limit in
        // block() is measured.
        int blocks = pick(1, 6);
        for (int i = 0; i < blocks; ++i) block(out, 0);
        return out;
    }

private:
    // Both ends are included, so pick(1, 6) can give 6; low must not exceed high.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    // Draws from 1 to 100, so chance(15) holds for 15 of the 100 values.
    bool chance(int percent) { return pick(1, 100) <= percent; }

    template <std::size_t N>
    const char* one(const char* const (&list)[N]) {
        // The array length is taken from the type, so a list can be extended without changing a
        // count. The last index is N - 1 because pick() includes its upper end.
        return list[static_cast<std::size_t>(pick(0, static_cast<int>(N) - 1))];
    }

    void words(std::string& out) {
        // The pieces are HTML source and are joined with nothing between them, so that syntax can
        // form across them: "*" twice gives "**", and "1." before " " looks like a list item. A
        // space follows "<" so that it does not open a tag.
        static const char* const pieces[] = {
            "word", "text", "a", "Z9", " ", " ", "  ", "\n", "\t", "*", "**", "_", "__", "`", "``", "#", "# ", "1.",
            "1986. ", "2)", "-", "- ", "+ ", "=", "|", "[", "]", "(", ")", "!", "< ", "&lt;", "&gt;", ">", "&amp;",
            "&amp;copy;", "&nbsp;", "\xc2\xa0", "~", "~~", "\\", "{{title}}", "&#123;", "\xe2\x80\x94", "\xc3\xa9",
            ".", ",", ":", "'", "\"", "&quot;", "&#42;", "http://x.y", "a_b", "x*y", "$", "%", "^", "\xe4\xb8\xad"};
        int n = pick(1, 6);
        for (int i = 0; i < n; ++i) out += one(pieces);
    }

    void inline_content(std::string& out, int depth) {
        int n = pick(1, 5);
        for (int i = 0; i < n; ++i) {
            // Beyond depth 3 only words are written, which ends the recursion. Otherwise 9 of the
            // 17 kinds, 0 to 3 and 12 to 16, are words too, so text stays the most frequent
            // content.
            int kind = depth > 3 ? 0 : pick(0, 16);
            switch (kind) {
                case 0: case 1: case 2: case 3: words(out); break;
                case 4: case 5: {
                    static const char* const tags[] = {"em", "strong", "b", "i", "del", "s", "span", "sup", "u"};
                    const char* tag = one(tags);
                    out += std::string("<") + tag + ">";
                    // A space just inside the tags cannot stay there in Markdown, where "** x**"
                    // is no emphasis. It makes the converter move the space, as tidy() does for
                    // the comparison.
                    if (chance(15)) out += " ";
                    inline_content(out, depth + 1);
                    if (chance(15)) out += " ";
                    out += std::string("</") + tag + ">";
                    break;
                }
                case 6: {
                    out += "<code>";
                    words(out);
                    out += "</code>";
                    break;
                }
                case 7: {
                    static const char* const hrefs[] = {"u", "https://x.y/a_b?c=1&amp;d=2", "a b", "(p)", "", "#f",
                                                        "x&#123;y", "a\"b", "\\x", "<x>"};
                    out += std::string("<a href=\"") + one(hrefs) + "\"";
                    if (chance(30)) out += " title=\"t &quot;x&quot; (y)\"";
                    out += ">";
                    // A link may get another link inside it. HTML does not allow that, and the
                    // parser closes the outer one when the inner one starts, so such documents
                    // test repaired trees as well.
                    inline_content(out, depth + 1);
                    out += "</a>";
                    break;
                }
                case 8: {
                    static const char* const srcs[] = {"i.png", "a b.png", "x(1).png", "\\y.png"};
                    out += std::string("<img src=\"") + one(srcs) + "\"";
                    if (chance(70)) {
                        out += " alt=\"";
                        words(out);
                        out += "\"";
                    }
                    out += ">";
                    break;
                }
                // The second form puts line feeds on both sides of the break, where HTML shows no
                // space.
                case 9: out += chance(50) ? "<br>" : "\n<br>\n"; break;
                case 10: out += "<!-- c -->"; break;
                case 11: out += "<kbd>k</kbd>"; break;
                default: words(out); break;
            }
        }
    }

    void block(std::string& out, int depth) {
        // Beyond depth 3 only paragraphs and bare inline content are left, neither of which calls
        // block() again, so the nesting ends.
        int kind = depth > 3 ? pick(0, 2) : pick(0, 14);
        switch (kind) {
            case 0: case 1:
                out += "<p>";
                inline_content(out, 0);
                out += "</p>";
                break;
            case 2:
                // Inline content without a paragraph around it. Two such blocks in a row run
                // together into one paragraph in the comparison.
                inline_content(out, 0);
                break;
            case 3: {
                std::string level = std::to_string(pick(1, 6));
                out += "<h" + level + ">";
                // Starting at 2 leaves room for two levels of nested inline elements before only
                // words are written.
                inline_content(out, 2);
                out += "</h" + level + ">";
                break;
            }
            case 4: case 5: {
                const char* tag = chance(50) ? "ul" : "ol";
                out += std::string("<") + tag + (chance(20) ? " start=\"3\"" : "") + ">";
                // Zero items, and zero parts in an item below, are intended to occur: empty lists
                // and empty items are among the cases to convert.
                int items = pick(0, 3);
                for (int i = 0; i < items; ++i) {
                    out += "<li>";
                    int parts = pick(0, 2);
                    for (int k = 0; k < parts; ++k) {
                        if (chance(50)) inline_content(out, 1);
                        else block(out, depth + 1);
                    }
                    out += "</li>";
                }
                out += std::string("</") + tag + ">";
                break;
            }
            case 6: {
                out += "<blockquote>";
                int parts = pick(0, 3);
                for (int k = 0; k < parts; ++k) block(out, depth + 1);
                out += "</blockquote>";
                break;
            }
            case 7: {
                bool code = chance(50);
                out += code ? "<pre><code>" : "<pre>";
                int lines = pick(0, 4);
                for (int i = 0; i < lines; ++i) {
                    // The fence lines force the converter to choose a fence that the content
                    // cannot close. The line with <b> opens an element that is not closed here,
                    // and the HTML parser reopens it in the content that follows. An empty first
                    // line directly after <pre> is dropped by the parser.
                    static const char* const code_lines[] = {"int x = 1;", "```", "~~~", "  indented", "",
                                                             "a <b> &amp;", "\ttab", "    four", "{{title}}"};
                    out += one(code_lines);
                    out += "\n";
                }
                out += code ? "</code></pre>" : "</pre>";
                break;
            }
            case 8: out += "<hr>"; break;
            case 9: {
                out += "<table>";
                int columns = pick(1, 3);
                bool header = chance(75);
                int rows = pick(1, 3);
                for (int r = 0; r < rows; ++r) {
                    out += "<tr>";
                    // In 15 of 100 rows the number of cells is drawn afresh, which gives rows
                    // shorter or longer than the others.
                    int cells = chance(85) ? columns : pick(1, 3);
                    for (int c = 0; c < cells; ++c) {
                        // Only the first row can be a header. Without one the table starts with
                        // plain cells, which Markdown tables cannot express.
                        const char* cell = r == 0 && header ? "th" : "td";
                        out += std::string("<") + cell + (chance(5) ? " colspan=\"2\"" : "") + ">";
                        // A block in a cell does not fit on the single line that a Markdown table
                        // row has, so some tables test that case.
                        if (chance(10)) block(out, depth + 1);
                        else inline_content(out, 2);
                        out += std::string("</") + cell + ">";
                    }
                    out += "</tr>";
                }
                out += "</table>";
                break;
            }
            case 10: {
                out += "<div>";
                block(out, depth + 1);
                // A blank line ends a CommonMark HTML block that starts with <div>, so what
                // follows it would be read as Markdown again unless the converter deals with it.
                if (chance(30)) out += "\n\n";
                block(out, depth + 1);
                out += "</div>";
                break;
            }
            case 11: out += "\n\n"; break;
            case 12: out += "<!-- block comment -->"; break;
            default: {
                out += "<p>";
                inline_content(out, 0);
                out += "</p>";
            }
        }
    }

    std::mt19937 rng_;
};

TEST(MarkdownRoundTrip, SeededRandomDocuments) {
    const unsigned documents = 3000;
    int failures = 0;
    // Stops after five failures, as each one prints the whole document in four forms and a single
    // fault tends to hit many seeds.
    for (unsigned seed = 1; seed <= documents && failures < 5; ++seed) {
        generator make(seed);
        std::string html = make.document();
        ::testing::AssertionResult same = same_document(html);
        if (!same) {
            ++failures;
            // The seed in the message is enough to build the document again with
            // generator(seed).document().
            ADD_FAILURE() << "seed " << seed << same.message();
        }
    }
}

}  // namespace
}  // namespace folvane::templates
