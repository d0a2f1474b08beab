// The Markdown that the conversion writes for each construct, and bodies that would make a
// converter crash or take quadratic time. That the Markdown renders back to the same document is
// markdown_roundtrip_test's part.
#include <gtest/gtest.h>

#if FOLVANE_HAVE_GUMBO

#include <memory>
#include <string>
#include <utility>

#include "templates/html_parse.h"
#include "templates/markdown.h"

namespace folvane::templates {
namespace {

// The expected text is compared byte for byte, down to the single newline that ends each non-empty
// result. An empty body gives an empty string, without that newline.
TEST(HtmlToMarkdown, WritesEachConstructAsMarkdown) {
    // Several results depend on what stands around the text. Text holding three backticks gets a
    // fence of four, so that such a run cannot close it. A second list right after the first
    // switches its marker from - to *, or Markdown would join the two. The second paragraph of a
    // loose item is indented three columns, the width of "3. ", and the next item counts on to 4.
    const std::pair<const char*, const char*> cases[] = {
        {"<h1>Title</h1><p>Text with <b>bold</b>, <i>italic</i>, <s>gone</s> and <code>x = 1</code>.</p>",
         "# Title\n\nText with **bold**, *italic*, ~~gone~~ and `x = 1`.\n"},
        {"<p><strong>Note: </strong>spaces move out of emphasis</p>", "**Note:** spaces move out of emphasis\n"},
        {"<p>1986. A great year</p><p>*not emphasis* # not a heading a | b snake_case</p>",
         "1986\\. A great year\n\n\\*not emphasis\\* # not a heading a \\| b snake_case\n"},
        {"<p>line<br>break</p>", "line  \nbreak\n"},
        {"<p>a&nbsp;b &amp; &lt;c&gt;</p>", "a&nbsp;b & \\<c>\n"},
        {"<ul><li>one</li><li>two<ol><li>nested</li></ol></li></ul>", "- one\n- two\n  1. nested\n"},
        {"<ol start=\"3\"><li><p>loose</p><p>item</p></li><li>b</li></ol>", "3. loose\n\n   item\n\n4. b\n"},
        {"<ul><li>a</li></ul><ul><li>b</li></ul>", "- a\n\n* b\n"},
        {"<blockquote><p>quote</p><ul><li>item</li></ul></blockquote>", "> quote\n>\n> - item\n"},
        {"<pre><code class=\"language-cpp\">int x;\n\nreturn x;\n</code></pre>", "```cpp\nint x;\n\nreturn x;\n```\n"},
        {"<pre>has ``` inside</pre>", "````\nhas ``` inside\n````\n"},
        {"<p><a href=\"https://e.com/a_b\" title=\"T\">link</a> <a href=\"a b.html\"><img src=\"i.png\" alt=\"A\"></a></p>",
         "[link](https://e.com/a_b \"T\") [![A](i.png)](<a b.html>)\n"},
        {"<table><thead><tr><th>A</th><th align=\"right\">B</th></tr></thead><tr><td>1</td><td>x|y<br>z</td></tr></table>",
         "| A | B |\n| --- | ---: |\n| 1 | x\\|y<br>z |\n"},
        {"<hr><p>after</p>", "___\n\nafter\n"},
        // What Markdown cannot say stays HTML: merged cells, a <div>, a paragraph beginning with a block tag.
        {"<table><tr><th colspan=\"2\">A</th></tr></table>", "<table><tbody><tr><th colspan=\"2\">A</th></tr></tbody></table>\n"},
        {"<div class=\"note\"><p>x</p>\n\n<p>y</p></div>", "<div class=\"note\"><p>x</p>\n <p>y</p></div>\n"},
        {"<p>H<sub>2</sub>O <span class=\"k\">*k*</span></p>", "H<sub>2</sub>O <span class=\"k\">\\*k\\*</span>\n"},
        {"<p>a<!-- comment -->b</p>", "ab\n"},
        {"", ""},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed
    // HTML tells which one failed.
    for (const auto& [html, markdown] : cases) EXPECT_EQ(html_to_markdown(html), markdown) << html;
}

// With a limit of 3, the first case loses its fourth div together with that div's end tag, and the
// p that would also stand at level four. Their texts stay and run together as "xy". The end tags
// of the three kept divs must still match, so a dropped start tag may not leave its end tag
// behind.
TEST(LimitHtmlDepth, LeavesOutOnlyTheTagsBeyondTheLimit) {
    const std::pair<const char*, const char*> cases[] = {
        {"<div><div><div><div>x</div><p>y</div></div></div>", "<div><div><div>xy</div></div></div>"},
        // Elements that the next of their kind closes do not add up.
        {"<ul><li>a<li>b<li>c<li>d</ul>", "<ul><li>a<li>b<li>c<li>d</ul>"},
        {"<p>a<p>b<p>c<p>d", "<p>a<p>b<p>c<p>d"},
        {"<table><tr><td>a<td>b<tr><td>c</table>", "<table><tr><td>a<td>b<tr><td>c</table>"},
        // Void elements, comments, quoted ">" and raw text are no levels.
        {"<div><br><img src=\"a>b\"><!-- <div> --><script>\"<div><div>\"</script><i><b>x</b></i></div>",
         "<div><br><img src=\"a>b\"><!-- <div> --><script>\"<div><div>\"</script><i><b>x</b></i></div>"},
        {"<svg><g><g><path/><path/><g>x</g></g></g></svg>", "<svg><g><g><path/><path/>x</g></g></svg>"},
    };
    // Cases that come back unchanged reach exactly three levels, such as table, tr and td, so
    // counting one level too many would drop a tag and show up here.
    for (const auto& [html, kept] : cases) EXPECT_EQ(limit_html_depth(html, 3), kept) << html;
}

// The whole tree as text: node kinds, names, attributes and texts.
void dump(const GumboNode* n, std::string& out) {
    switch (n->type) {
        case GUMBO_NODE_ELEMENT:
        // A template node keeps its data in the same union member as an ordinary element, so both
        // can share this branch.
        case GUMBO_NODE_TEMPLATE: {
            const GumboElement& e = n->v.element;
            out += '<';
            out += element_name(e);
            out += '@';
            // The namespace number tells apart elements of the same name, such as a title in HTML
            // and one in SVG.
            out += std::to_string(e.tag_namespace);
            for (unsigned i = 0; i < e.attributes.length; ++i) {
                const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
                out += ' ';
                out += a->name;
                out += '=';
                out += a->value;
            }
            out += ">";
            for (unsigned i = 0; i < e.children.length; ++i) dump(static_cast<const GumboNode*>(e.children.data[i]), out);
            out += "</>";
            break;
        }
        // Text, whitespace, CDATA and comment nodes all store their data in v.text. A document
        // node does not, so it must not be passed in.
        default:
            out += '[';
            out += std::to_string(n->type);
            out += ':';
            out += n->v.text.text;
            out += '|';
            // The source slice is compared besides the decoded text: for "a &amp; b" the text is
            // "a & b", while the slice still has the entity. The slice points into the parsed
            // buffer and has no terminating zero, hence the explicit length.
            out.append(n->v.text.original_text.data, n->v.text.original_text.length);
            out += ']';
    }
}

// Long runs of text reach gumbo as a few stand-in characters each: the tree must not change.
TEST(ParseHtmlBody, GivesTheTreeThatGumboGivesTheBody) {
    // "@" stands for a run of text long enough to be handed over as stand-ins.
    const std::string documents[] = {
        "<p>@</p>  @  <div> @ &amp; @&copy@</div>",
        "<table> @ <tr> @<td>@</td> @</tr></table> @",
        "<pre>\n@\n</pre><textarea>\n@</textarea><listing>\n@</listing>",
        "<title>@ &amp; </title><style>@</style><xmp>@ <b> </xmp>",
        std::string("<p>@\r\n@") + '\0' + "@</p><!-- @ -->@",
        "<select><option>@</option></select>@<svg><text>@</text></svg>@",
        "<script>var s = '<!--<script>' + \"@\";</script>@</script>@",
        "<template><p>@</p></template></body>@</html>@<frameset>@",
        "<b>@<p>@</b>@</p><ul><li>@<li>@</ul>",
        "\xee\x80\x80 private use @<p>@</p>",
    };
    // Each document is copied, because the loop below rewrites it in place.
    for (std::string html : documents) {
        // Searching from the start each time still ends, since the replacement holds no "@"
        // itself.
        for (std::size_t at = html.find('@'); at != std::string::npos; at = html.find('@'))
            html.replace(at, 1, "plain words that make a long run");
        std::unique_ptr<html_tree> tree = parse_html_body(html);
        // The reference parse gets the same depth limit. This string must outlive the gumbo
        // output, whose nodes point into it.
        std::string limited = limit_html_depth(html, html_depth_limit);
        GumboOptions options = kGumboDefaultOptions;
        // Without a fragment context gumbo would parse a full document, and the tree would be
        // built by other rules than those for the content of a body.
        options.fragment_context = GUMBO_TAG_BODY;
        // Passing the size keeps the document with an embedded zero byte from being cut short
        // there.
        GumboOutput* plain = gumbo_parse_with_options(&options, limited.data(), limited.size());
        std::string want;
        std::string got;
        dump(plain->root, want);
        dump(tree->root(), got);
        // The output is freed with the options it was made with, since they carry the deallocator.
        // Both dumps are finished copies by now.
        gumbo_destroy_output(&options, plain);
        EXPECT_EQ(got, want) << html;
    }
}

// Repeats the opening and closing strings around the inner text: two levels of "<b>" and "</b>"
// around "x" give "<b><b>x</b></b>". An empty closing string leaves every element open, and a
// string of several tags adds several levels per repetition.
std::string nested(const std::string& open, const std::string& close, std::size_t levels, const std::string& inside) {
    std::string html;
    html.reserve(levels * (open.size() + close.size()) + inside.size());
    for (std::size_t i = 0; i < levels; ++i) html += open;
    html += inside;
    for (std::size_t i = 0; i < levels; ++i) html += close;
    return html;
}

// Only the survival of the innermost text is checked, not the Markdown around it, because tags
// beyond the depth limit may be left out.
TEST(HtmlToMarkdown, DeepBodiesKeepTheirTextWithoutCrashing) {
    const std::pair<const char*, const char*> shapes[] = {
        {"<div>", "</div>"}, {"<blockquote>", "</blockquote>"}, {"<ul><li>", "</li></ul>"},
        {"<b>", "</b>"},     {"<span><em>", "</em></span>"},     {"<table><tr><td>", "</td></tr></table>"},
        {"<div>", ""},       {"<a href=\"x\"><p>", ""},
    };
    for (const auto& [open, close] : shapes) {
        // The table shape opens three elements per repetition, so 50000 repetitions make 150000
        // start tags, far more than one stack frame per element could be expected to carry.
        std::string markdown = html_to_markdown(nested(open, close, 50000, "innermost"));
        EXPECT_NE(markdown.find("innermost"), std::string::npos) << open;
    }
}

TEST(HtmlToMarkdown, HugeBodiesConvert) {
    std::string paragraph = "<p>Some <b>bold</b> prose with a <a href=\"https://e.com/x\">link</a> and "
                            "<code>code</code>, &amp; an entity.</p>\n";
    std::string html;
    while (html.size() < 20u * 1024 * 1024) html += paragraph;
    std::string markdown = html_to_markdown(html);
    const std::string start =
        "Some **bold** prose with a [link](https://e.com/x) and `code`, & an entity.\n\nSome **bold**";
    // The prefix runs into the second paragraph, so it also covers the blank line between the two.
    EXPECT_EQ(markdown.substr(0, start.size()), start);
    // A lower bound that a truncated result would miss. Each paragraph is 112 bytes of HTML and
    // becomes 77 bytes of Markdown with its blank line, about 69 percent, so half leaves some
    // room.
    EXPECT_GT(markdown.size(), html.size() / 2);
}

}  // namespace
}  // namespace folvane::templates

#endif
