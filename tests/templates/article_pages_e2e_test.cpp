// Article pages from a template folder, end to end: every page compared byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/sample_account.h"

namespace ts = folvane::testing_support;

namespace {

using tree = std::map<std::string, std::string>;

const std::string F = ts::files_origin;

const std::vector<std::string> no_markers_lines = {
    "Info: No @article folder found.", "Info: No @images file found.", "Info: No @attachments file found.",
    "Info: @article file(s) found.",   "Warn: No @toc file found.",
};

struct ArticlePagesE2e : ::testing::Test {
    std::string root = ts::make_temp_dir();
    std::string tpl = root + "/tpl";
    std::string out = root + "/out";

    ts::run_result export_with_template(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-o", out, "-t", tpl};
        args.insert(args.end(), extra.begin(), extra.end());
        return ts::run_exporter(args, root);
    }
};

// --- where a page lands and how its references reach the downloads ---

struct depth_case {
    std::string name;
    std::string template_path;  // relative to the template folder
    std::string page;           // relative to the site folder
    std::string back;           // what stands before the recorded download paths in the page
    std::string downloads;      // the folder holding images/ and attachments/, relative to the site folder
};

struct ArticlePageDepth : ArticlePagesE2e, ::testing::WithParamInterface<depth_case> {};

TEST_P(ArticlePageDepth, PageIsWrittenBelowItsFolderAndReferencesClimbBackToTheSite) {
    const depth_case& c = GetParam();
    // References with query strings, the medium-size variant of the image and the plain address.
    std::string body = R"("<img src=\")" + F + R"(/original/pic.png?v=2\"><img src=\")" + F +
                       R"(/medium/pic.png?w=100\"><a href=\")" + F + R"(/original/pic.png\">o</a><a href=\")" + F +
                       R"(/files/guide.pdf?dl=1\">g</a>")";
    std::string article = R"({"id": 1000, "title": "A", "html_body": )" + body + R"(, "content_blocks": [
        {"type": "ImageContent", "url": ")" + F + R"(/original/pic.png?v=2"},
        {"type": "AttachmentContent", "url": ")" + F + R"(/files/guide.pdf"}]})";
    ts::load_service(
        ts::one_chapter_account(article, R"({"/original/pic.png?v=2": {"body": "PNG"}, "/files/guide.pdf": {"body": "PDF"}})"));
    // The template's own markup refers to the thumbnail too.
    ts::write_files(tpl, {{c.template_path, "<link href=\"" + F + "/medium/pic.png\">{{html}}\n"}});

    ts::run_result result = export_with_template();

    ASSERT_EQ(result.status, 0) << result.out;
    std::string d = c.downloads.empty() ? "" : c.downloads + "/";
    std::string to = c.back + d;
    tree expected = {
        {".folvane-export", ""},
        {c.page, "<link href=\"" + to + "images/pic.png\"><img src=\"" + to + "images/pic.png?v=2\"><img src=\"" + to +
                     "images/pic.png?w=100\"><a href=\"" + to + "images/pic.png\">o</a><a href=\"" + to +
                     "attachments/guide.pdf?dl=1\">g</a>\n"},
        {d + "images/", ""},
        {d + "images/pic.png", "PNG"},
        {d + "attachments/", ""},
        {d + "attachments/guide.pdf", "PDF"},
    };
    // Every folder on the way to the page; the template and the @article folder copy are gone.
    for (size_t slash = c.page.find('/'); slash != std::string::npos; slash = c.page.find('/', slash + 1))
        expected[c.page.substr(0, slash + 1)] = "";
    EXPECT_EQ(ts::read_tree(out + "/1"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, ArticlePageDepth,
    ::testing::Values(depth_case{"TopOfTheTemplate", "@article.html", "1000.html", "", ""},
                      depth_case{"InsideTheTopArticleFolder", "@article/@article.html", "1000/1000.html", "../", "1000"},
                      depth_case{"InsidePagesArticleFolder", "pages/@article/@article.html", "pages/1000/1000.html",
                                 "../../", "pages/1000"}),
    [](const ::testing::TestParamInfo<depth_case>& info) { return info.param.name; });

// --- the JSON text form, written into a .json page and, through the body, into an .html page ---

// Given as the service's own bytes: NaN and Infinity, a repeated member, a number beyond double
// range, nested empties, control characters and a raw four-byte character.
const std::string tricky_article = R"({"article": {"id": 1000, "title": "Tricky", "html_body": "<p>{{json}}</p>",
 "content_blocks": [],
 "zeta": {"deep": {"empty_obj": {}, "empty_arr": []}, "list": [[], {}, [1, [2, {}]]]},
 "keys": {"\ud83d\ude00": 1, "\uff01": 2, "\u00e9": 3, "Z": 4, "_": 5, "ab": 6, "a": 7},
 "controls": "\u0000\u0001\u001f\u007f\b\f\n\r\t\"\\/",
 "text": "caf\u00e9 \u4e2d \ud83d\ude00 \u2028 ~",
 "raw": "😀",
 "big": 123456789012345678901234567890,
 "negative_big": -123456789012345678901234567890,
 "floats": [1e16, 1e-05, -0.0, 0.1, 1.5e300, 123456789.125, 1E2, 0.0001, 1e15, 1e400, -1e400],
 "specials": [NaN, Infinity, -Infinity],
 "flags": [true, false, null],
 "dup": 1, "dup": "last"}})";

// Keys sorted by code point (so U+FF01 before U+1F600), two-space indentation, ASCII only.
const std::string tricky_json = R"({
  "article": {
    "big": 123456789012345678901234567890,
    "content_blocks": [],
    "controls": "\u0000\u0001\u001f\u007f\b\f\n\r\t\"\\/",
    "dup": "last",
    "flags": [
      true,
      false,
      null
    ],
    "floats": [
      1e+16,
      1e-05,
      -0.0,
      0.1,
      1.5e+300,
      123456789.125,
      100.0,
      0.0001,
      1000000000000000.0,
      Infinity,
      -Infinity
    ],
    "html_body": "<p>{{json}}</p>",
    "id": 1000,
    "keys": {
      "Z": 4,
      "_": 5,
      "a": 7,
      "ab": 6,
      "\u00e9": 3,
      "\uff01": 2,
      "\ud83d\ude00": 1
    },
    "negative_big": -123456789012345678901234567890,
    "raw": "\ud83d\ude00",
    "specials": [
      NaN,
      Infinity,
      -Infinity
    ],
    "text": "caf\u00e9 \u4e2d \ud83d\ude00 \u2028 ~",
    "title": "Tricky",
    "zeta": {
      "deep": {
        "empty_arr": [],
        "empty_obj": {}
      },
      "list": [
        [],
        {},
        [
          1,
          [
            2,
            {}
          ]
        ]
      ]
    }
  }
})";

TEST_F(ArticlePagesE2e, HtmlAndJsonTemplatesGiveTwoPagesWithTheJsonTextByteForByte) {
    std::string listed = R"({"id": 1000, "title": "A", "html_body": "", "content_blocks": []})";
    ts::load_service(ts::with_raw_answers(ts::one_chapter_account(listed), {{"sites/1/articles/1000", 200, tricky_article}}));
    // The body holds "{{json}}": it is filled after the body is in, the copy inside the JSON stays.
    ts::write_files(tpl, {{"@article.html", "<main>{{html}}</main>\n"}, {"@article.json", "{{json}}\n"}});

    ts::run_result result = export_with_template();

    ASSERT_EQ(result.status, 0) << result.out;
    std::vector<std::string> lines = no_markers_lines;
    for (const char* line : {"> Pulling sites", "> {'sites': [{'id': 1, 'title': 'S'}]}", ">> Processing site: S",
                             ">>> Processing manual: M", ">>>> Processing chapter: C", ">>>>> Processing article: A"})
        lines.push_back(line);
    EXPECT_EQ(result.out, ts::text_of(lines));
    EXPECT_EQ(ts::read_tree(out + "/1"), (tree{{".folvane-export", ""},
                                               {"1000.html", "<main><p>" + tricky_json + "</p></main>\n"},
                                               {"1000.json", tricky_json + "\n"}}));
}

// --- the ten fields, other placeholders, and the extension rule ---

TEST_F(ArticlePagesE2e, FieldsAreFilledAsTextFormsAndOtherPlaceholdersStay) {
    std::string full = R"({"id": 1000, "title": "<b>Fish & \"Chips\"</b>", "manual_id": 10, "chapter_id": 100,
        "last_edited_by": "Ann O'Neil", "last_edited_at": "2024-01-02T03:04:05Z", "meta_title": true,
        "meta_description": "d", "meta_search": ["a", "it's"], "created_at": 1e16,
        "html_body": "<p>body</p>\r\n", "content_blocks": []})";
    // Missing fields and null read as None; a null body is an empty text.
    std::string sparse = R"({"id": "a-1001", "title": "Sparse", "last_edited_by": null, "html_body": null,
        "content_blocks": []})";
    ts::load_service(ts::one_chapter_account(full + ", " + sparse));
    ts::write_files(tpl, {{"@article.html",
                           "{{id}}|{{title}}|{{manual_id}}|{{chapter_id}}|{{last_edited_by}}|{{last_edited_at}}|"
                           "{{meta_title}}|{{meta_description}}|{{meta_search}}|{{created_at}}\n"
                           "[{{html}}] {{link}} {{toc}} {{ID}} {{ id }} {{{id}}} {{title}\n"},
                          // The extension is the part from the last dot.
                          {"@article.tar.gz", "{{title}}"}});

    ts::run_result result = export_with_template();

    ASSERT_EQ(result.status, 0) << result.out;
    std::string rest = " {{link}} {{toc}} {{ID}} {{ id }} ";
    EXPECT_EQ(ts::read_tree(out + "/1"),
              (tree{{".folvane-export", ""},
                    {"1000.html", "1000|<b>Fish & \"Chips\"</b>|10|100|Ann O'Neil|2024-01-02T03:04:05Z|True|d|"
                                  "['a', \"it's\"]|1e+16\n[<p>body</p>\r\n]" +
                                      rest + "{1000} {{title}\n"},
                    {"1000.gz", "<b>Fish & \"Chips\"</b>"},
                    {"a-1001.html", "a-1001|Sparse|None|None|None|None|None|None|None|None\n[]" + rest +
                                        "{a-1001} {{title}\n"},
                    {"a-1001.gz", "Sparse"}}));
}

}  // namespace

// --- filters, and pages for a Markdown site generator ---

// Front matter and HTML that stay whole whatever the title holds; a Markdown page and its table
// of contents that refer to the downloads and to each other by the shortest path, while an HTML
// page of the same template keeps the specified back path.
TEST_F(ArticlePagesE2e, FilteredPlaceholdersAndMarkdownPagesWithShortestPaths) {
    if (!ts::markdown_exporter) GTEST_SKIP() << "the Windows build was made without gumbo (scripts/windows/build)";
    std::string article = R"({"id": 1000, "title": "Q&A: \"it's\" #1 <b>", "last_edited_at": "2024-01-02",
        "html_body": "<h2>Steps</h2><p>See <img src=\")" + F + R"(/original/pic.png\" alt=\"Pic\"> and <a href=\")" + F +
                          R"(/files/guide.pdf\">the guide</a>: 1986. A <em>great</em> year.</p><pre><code>&#123;&#123;title}}</code></pre>",
        "content_blocks": [{"type": "ImageContent", "url": ")" + F + R"(/original/pic.png"},
                           {"type": "AttachmentContent", "url": ")" + F + R"(/files/guide.pdf"}]})";
    ts::load_service(ts::one_chapter_account(article, R"({"/original/pic.png": {"body": "PNG"}, "/files/guide.pdf": {"body": "PDF"}})"));
    ts::write_files(tpl, {{"docs/@article/@article.md",
                           "---\ntitle: {{title|json}}\nedited: {{last_edited_at|json}}\n---\n# {{title|markdown}}\n\n"
                           "{{html|markdown}}"},
                          {"docs/@article/@article.html",
                           "<title>{{title|html}}</title><a href=\"?q={{title|url}}\">{{title}}</a>{{html}}"},
                          {"docs/@toc.md", "{{chapter}}## {{title|markdown}}\n{{article}}- [{{title|markdown}}](<{{link}}>)\n"
                                           "{{article}}{{chapter}}"}});

    ts::run_result result = export_with_template();

    ASSERT_EQ(result.status, 0) << result.out;
    tree pages = ts::read_tree(out + "/1/docs");
    EXPECT_EQ(pages["1000/1000.md"],
              "---\ntitle: \"Q&A: \\\"it's\\\" #1 <b>\"\nedited: \"2024-01-02\"\n---\n# Q&A: \"it's\" #1 \\<b\\>\n\n"
              "## Steps\n\nSee ![Pic](images/pic.png) and [the guide](attachments/guide.pdf): 1986. A *great* year.\n\n"
              "<pre><code>&#123;&#123;title}}</code></pre>\n");
    EXPECT_EQ(pages["1000/1000.html"],
              "<title>Q&amp;A: &quot;it&#39;s&quot; #1 &lt;b&gt;</title><a href=\"?q=Q%26A%3A%20%22it%27s%22%20%231%20%3Cb%3E\">"
              "Q&A: \"it's\" #1 <b></a><h2>Steps</h2><p>See <img src=\"../../docs/1000/images/pic.png\" alt=\"Pic\"> and "
              "<a href=\"../../docs/1000/attachments/guide.pdf\">the guide</a>: 1986. A <em>great</em> year.</p>"
              "<pre><code>&#123;&#123;title}}</code></pre>");
    EXPECT_EQ(pages["10.md"], "## C\n- [Q&A: \"it's\" #1 \\<b\\>](<1000/1000.md>)\n");
    EXPECT_EQ(pages["1000/images/pic.png"], "PNG");
}
