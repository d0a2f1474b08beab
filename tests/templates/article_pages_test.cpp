/*
 * Checks how article pages are filled, from the smallest piece up: the extension of a template
 * name, the text form of one field, a whole page held in memory, and pages written below a site
 * folder. The in-memory tests build a JSON document by hand, pass it to fill_article_page with
 * download records and the page's folder, and compare the returned text. The RenderArticlePages
 * fixture adds a scratch folder on disk, because render_article_pages writes files and reports
 * their names. The exporter program and the fake service are not involved here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "json/json_text.h"
#include "templates/article_pages.h"
#include "templates/markdown.h"
#include "support/portable.h"

namespace folvane::templates {
namespace {

// The elements of an initializer list are const, so the members cannot be moved out of it. An
// empty list gives an empty object, which some tests use as a document or article without fields.
json::value obj(std::initializer_list<std::pair<std::string, json::value>> members) {
    json::value v = json::make_object();
    for (const auto& [name, member] : members) v.set(name, member);
    return v;
}

json::value str(const char* s) { return json::make_string(s); }

// Adds the outer "article" member in which fields are looked up. A bare object without it reads as
// a document with no fields at all.
json::value article_doc(json::value article) { return obj({{"article", std::move(article)}}); }

// Holds an integer, strings, a null and a bool. last_edited_at, meta_description, meta_search and
// created_at are absent, so a test can cover a missing field next to last_edited_by, which is
// present but null.
json::value sample_doc() {
    return article_doc(obj({{"id", json::make_integer("4711")},
                            {"title", str("Getting started")},
                            {"html_body", str("<p>Body</p>")},
                            {"manual_id", json::make_integer("12")},
                            {"chapter_id", str("c-9")},
                            {"last_edited_by", json::make_null()},
                            {"meta_title", json::make_bool(true)}}));
}

// Dots at the start of the file name do not count: ".hidden" and "..a" have no extension, while
// "..a.b" gives ".b". A dot at the end is an extension of its own, a dot in a folder name is
// ignored, and "a.html/" has an empty file name and so no extension.
TEST(FileExtension, TakesTheLastDotOfTheFileName) {
    const std::pair<const char*, const char*> cases[] = {
        {"tpl/@article.html", ".html"}, {"tpl/@article.tar.gz", ".gz"}, {"@article.", "."},
        {"tpl/x.d/@article", ""},       {".hidden", ""},                 {"tpl/...", ""},
        {"tpl/..a", ""},                {"tpl/..a.b", ".b"},             {"a.html/", ""},
    };
    for (const auto& [path, extension] : cases) EXPECT_EQ(file_extension(path), extension) << path;
}

// A null field, a missing field and a document without "article" all give the same text, so a
// filled page cannot tell them apart.
TEST(FieldText, UsesTheTextFormAndNoneForMissingFields) {
    json::value doc = sample_doc();
    EXPECT_EQ(field_text(doc, "id"), "4711");
    EXPECT_EQ(field_text(doc, "title"), "Getting started");
    EXPECT_EQ(field_text(doc, "last_edited_by"), "None");
    EXPECT_EQ(field_text(doc, "meta_title"), "True");
    EXPECT_EQ(field_text(doc, "created_at"), "None");
    EXPECT_EQ(field_text(obj({}), "id"), "None");
}

// With no download records nothing is redirected, so the result shows the placeholder step alone.
// A placeholder must match to the letter: "{{ id }}" with its spaces stays.
TEST(FillArticlePage, FillsEveryFieldAndLeavesOtherBracesAlone) {
    std::string tmpl =
        "{{id}}|{{title}}|{{manual_id}}|{{chapter_id}}|{{last_edited_by}}|{{last_edited_at}}|"
        "{{meta_title}}|{{meta_description}}|{{meta_search}}|{{created_at}}|{{link}}|{{other}}|{{ id }}|{{html}}";
    EXPECT_EQ(*fill_article_page(tmpl, sample_doc(), {}, ""),
              "4711|Getting started|12|c-9|None|None|True|None|None|None|{{link}}|{{other}}|{{ id }}|<p>Body</p>");
}

TEST(FillArticlePage, FillsHtmlThenJsonThenFieldsInListOrder) {
    // The body goes in first, so its placeholders are filled by the later steps; a field value
    // is inserted after the "{{html}}" and "{{json}}" steps and after the fields before it.
    json::value doc = article_doc(obj({{"id", str("7")},
                                       {"title", str("{{id}}+{{manual_id}}+{{json}}+{{html}}")},
                                       {"manual_id", str("M")},
                                       {"created_at", str("C")},
                                       {"html_body", str("{{created_at}}")}}));
    // The body brings in "{{created_at}}", which a later field step turns into C. The title goes
    // in after the id step, so its "{{id}}" stays, but before the manual_id step, so
    // "{{manual_id}}" becomes M. meta_title is missing and gives None.
    EXPECT_EQ(*fill_article_page("{{html}}|{{title}}|{{meta_title}}", doc, {}, ""), "C|{{id}}+M+{{json}}+{{html}}|None");
}

TEST(FillArticlePage, FillsJsonPlacedInTheBody) {
    json::value doc = article_doc(obj({{"title", str("T")}, {"html_body", str("<pre>{{json}}</pre>")}}));
    // The inserted JSON holds the body's own "{{json}}", which is not filled again.
    EXPECT_EQ(*fill_article_page("{{html}}", doc, {}, ""), "<pre>" + json::to_json_text(doc) + "</pre>");
}

// Each occurrence is filled, not just the first, and the text includes the outer "article" member.
TEST(FillArticlePage, InsertsTheWholeDocumentAsJson) {
    json::value doc = sample_doc();
    EXPECT_EQ(*fill_article_page("<script>{{json}}</script>{{json}}", doc, {}, ""),
              "<script>" + json::to_json_text(doc) + "</script>" + json::to_json_text(doc));
}

// The body follows a rule of its own: null or missing gives an empty text, where the other fields
// give "None".
TEST(FillArticlePage, BodyOfOtherKinds) {
    const std::pair<json::value, const char*> cases[] = {
        {json::make_null(), "<>"},
        {json::make_integer("5"), "<5>"},
        {str(""), "<>"},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(*fill_article_page("<{{html}}>", article_doc(obj({{"html_body", body}})), {}, ""), expected);
    EXPECT_EQ(*fill_article_page("<{{html}}>", article_doc(obj({})), {}, ""), "<>");
}

TEST(FillArticlePage, RedirectsDownloadsThroughTheBackPath) {
    json::value doc = article_doc(obj({{"html_body",
                                        str("<img src=\"https://cdn.f.io/u/original/a.png?w=2\">"
                                            "<img src=\"https://cdn.f.io/u/medium/a.png\">"
                                            "<a href=\"https://cdn.f.io/doc.pdf\">")}}));
    // The first record was made with "?w=1" while the page asks for "?w=2", so the match has to
    // ignore the query. Its backslash must become a slash in the page. The last record has nothing
    // before its question mark and must redirect nothing, since an empty address would match
    // anywhere.
    std::vector<downloaded_file> files = {
        {"https://cdn.f.io/u/original/a.png?w=1", "images\\a.png"},
        {"https://cdn.f.io/doc.pdf", "attachments/doc.pdf"},
        {"?only-a-query", "images/q.png"},
    };
    // The page folder "a/b" is two levels deep, so each local path gets "../../" in front.
    std::string page = *fill_article_page("{{html}} src={{title}}", doc, files, "a/b");
    // The query string of a reference stays behind the local path; medium variants go to the original.
    EXPECT_EQ(page,
              "<img src=\"../../images/a.png?w=2\">"
              "<img src=\"../../images/a.png\">"
              "<a href=\"../../attachments/doc.pdf\"> src=None");
}

TEST(FillArticlePage, RedirectsReferencesInTheJsonAndTheTemplateToo) {
    json::value doc = article_doc(obj({{"html_body", str("https://x.io/original/p.png")}}));
    std::vector<downloaded_file> files = {{"https://x.io/original/p.png", "images/p.png"}};
    std::string page = *fill_article_page("<link href=\"https://x.io/medium/p.png\">{{json}}", doc, files, "");
    EXPECT_EQ(page.find("https://x.io"), std::string::npos) << page;
    // The link tag takes 26 characters; the other 4 are the brace, the line break and the two
    // spaces that open the JSON.
    EXPECT_EQ(page.substr(0, 30), "<link href=\"images/p.png\">{\n  ");
}

// Leading folders that both paths share are dropped, then each folder left on the page's side adds
// one "..". From "docs/7401" to "docs/7402/7402.md" only docs is shared, which gives
// "../7402/7402.md". Folder names are compared whole, and the last part of the target counts as a
// file: "img" seen from folder "img" is "../img".
TEST(RelativeReference, TakesTheShortestWayFromThePagesFolder) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"", "images/a.png", "images/a.png"},
        {"docs", "docs/images/a.png", "images/a.png"},
        {"docs/7401", "docs/7401/images/a.png", "images/a.png"},
        {"docs/7401", "docs/7402/7402.md", "../7402/7402.md"},
        {"docs/7401", "images/a.png", "../../images/a.png"},
        {"docs", "docs/7401/7401.md", "7401/7401.md"},
        {"a/b", "a\\b\\c.png", "c.png"},
        {"Help  FAQ [7]", "Help  FAQ [7]/images/(1).png", "images/(1).png"},
        {"img", "img", "../img"},
    };
    for (const auto& [from, to, expected] : cases) EXPECT_EQ(relative_reference(from, to), expected) << from << " " << to;
}

TEST(FillArticlePage, MarkdownPagesReferToFilesByTheShortestPathAndKeepWhatTheBodyKept) {
    if (!markdown_available) GTEST_SKIP() << "this build has no HTML5 parser";
    json::value doc = article_doc(obj({{"title", str("Fish: \"Chips\" #1")},
                                       {"html_body", str("<p>{{title}} and <code>&#123;&#123;title}}</code> and "
                                                         "&#123;&#123;title}}</p>"
                                                         "<p><img src=\"https://f.io/original/a b.png?w=2\" alt=\"A\"> "
                                                         "<a href=\"https://f.io/doc.pdf\">guide</a></p>")}}));
    // The page lies in docs/7. The first file is below that folder and shortens to "images/", the
    // second is not and needs two steps up.
    std::vector<downloaded_file> files = {{"https://f.io/original/a b.png", "docs/7/images/a b.png"},
                                          {"https://f.io/doc.pdf", "files/doc.pdf"}};
    std::string tmpl = "---\ntitle: {{title|json}}\n---\n# {{title|markdown}}\n\n{{html|markdown}}";
    std::optional<std::string> page = fill_article_page(tmpl, doc, files, "docs/7");
    ASSERT_TRUE(page);
    // The literal placeholder is filled as in an HTML page; the ones kept with character
    // references stay kept: escaped, and the code that cannot hold escapes written as HTML.
    EXPECT_EQ(*page,
              "---\ntitle: \"Fish: \\\"Chips\\\" #1\"\n---\n# Fish: \"Chips\" #1\n\n"
              "Fish: \"Chips\" #1 and <code>\\{\\{title}}</code> and \\{\\{title}}\n\n"
              "![A](<images/a b.png?w=2>) [guide](../../files/doc.pdf)\n");
    // Without the markdown filter the same page keeps the back path through the site folder.
    EXPECT_EQ(*fill_article_page("<img src=\"https://f.io/original/a b.png\">", doc, files, "docs/7"),
              "<img src=\"../../docs/7/images/a b.png\">");
}

// The site folder is only named here, not made. Each test creates the folders it needs, because a
// missing page folder is an error that one of them checks.
class RenderArticlePages : public ::testing::Test {
protected:
    void SetUp() override {
        root = folvane::testing_support::make_scratch_folder("folvane-pages");
        site = root + "/site";
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Binary mode keeps line ends as they were written. A file that cannot be opened reads as an
    // empty text, so a missing page shows up as a failed comparison.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string root;
    std::string site;
};

TEST_F(RenderArticlePages, WritesOnePagePerTemplateWithItsBackPath) {
    std::filesystem::create_directories(site + "/Intro");
    std::filesystem::create_directories(site + "/pages/Intro");
    template_scan scan;
    scan.template_specified = true;
    scan.template_folder = "/srv/tpl/";
    const char* text = "{{title}}: {{html}}";
    // None of these templates exists on disk: the scan carries each path together with its text.
    scan.article_files = {
        {"/srv/tpl/@article.html", text},
        {"/srv/tpl/@article/@article.html", text},
        {"/srv/tpl/pages/@article/@article.tar.gz", text},
    };
    json::value doc = article_doc(obj({{"title", str("T")}, {"html_body", str("<img src=\"https://h/i.png?x\">")}}));
    std::vector<downloaded_file> files = {{"https://h/i.png", "images/i.png"}};

    std::vector<std::string> pages;
    // An empty result means success; a filled one holds the exit status and the line to print.
    ASSERT_FALSE(render_article_pages(doc, "Intro", site, files, scan, pages));

    using folvane::testing_support::with_separators;
    // The names are relative to the site folder and use the platform's separator. "@article" gives
    // way to the article's name in folders and files, and just the last extension is kept, so
    // "@article.tar.gz" becomes "Intro.gz".
    EXPECT_EQ(pages, (std::vector<std::string>{"Intro.html", with_separators("Intro/Intro.html"),
                                               with_separators("pages/Intro/Intro.gz")}));
    EXPECT_EQ(read(site + "/Intro.html"), "T: <img src=\"images/i.png?x\">");
    EXPECT_EQ(read(site + "/Intro/Intro.html"), "T: <img src=\"../images/i.png?x\">");
    EXPECT_EQ(read(site + "/pages/Intro/Intro.gz"), "T: <img src=\"../../images/i.png?x\">");
}

TEST_F(RenderArticlePages, StopsWhenThePageFolderIsMissing) {
    // Just the site folder is made, so the page's own folder is missing. It is not created on the
    // way: the call fails, and the page that was not written stays out of the list.
    std::filesystem::create_directories(site);
    template_scan scan;
    scan.template_folder = "tpl";
    scan.article_files = {{"tpl/Copy of @article/@article.html", "x"}};
    std::vector<std::string> pages;
    fsutil::result failed = render_article_pages(article_doc(obj({})), "Intro", site, {}, scan, pages);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 1);
    // Searching backwards from position 0 can match at the start alone, so this tests a prefix and
    // leaves the rest of the line open.
    EXPECT_EQ(failed->line.rfind("Error: Could not write the file: ", 0), 0u) << failed->line;
    EXPECT_TRUE(pages.empty());
}

}  // namespace
}  // namespace folvane::templates
