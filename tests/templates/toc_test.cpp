/*
 * Checks how a table of contents template is cut into pieces at its {{chapter}} and {{article}}
 * markers, and how those pieces are put together again into one file per manual. The cutting tests
 * compare the pieces directly. The assembly tests build a manual document and page lists in
 * memory, then call the toc functions in a fixed order: manual start, then for each chapter its
 * start, its articles and its end, and last manual end. One toc_buffers object carries the growing
 * text from call to call, and the finished files are read back from a scratch folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "json/json_text.h"
#include "templates/toc.h"
#include "support/portable.h"

namespace folvane::templates {
namespace {

// Expected pieces, in the order manual head, chapter head, article entry, chapter tail, manual
// tail. trailing takes chapter text that has no pair of article markers and so cannot be repeated
// per article.
struct cut_case {
    const char* text;
    const char* manual_head;
    const char* chapter_head;
    const char* article_entry;
    const char* chapter_tail;
    const char* manual_tail;
    const char* trailing;
};

class CutTocTemplate : public ::testing::TestWithParam<cut_case> {};

TEST_P(CutTocTemplate, CutsAtTheMarkers) {
    const cut_case& c = GetParam();
    toc_template t = cut_toc_template("tpl/@toc.html", c.text);
    EXPECT_EQ(t.manual_head, c.manual_head);
    EXPECT_EQ(t.chapter_head, c.chapter_head);
    EXPECT_EQ(t.article_entry, c.article_entry);
    EXPECT_EQ(t.chapter_tail, c.chapter_tail);
    EXPECT_EQ(t.manual_tail, c.manual_tail);
    EXPECT_EQ(t.trailing, c.trailing);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CutTocTemplate,
    ::testing::Values(
        cut_case{"H{{chapter}}A{{article}}E{{article}}B{{chapter}}T", "H", "A", "E", "B", "T", ""},
        cut_case{"", "", "", "", "", "", ""},
        cut_case{"no markers {{json}}", "", "", "", "", "", "no markers {{json}}"},
        // One chapter marker: the text before it is the chapter region, the rest is dropped.
        cut_case{"A{{article}}E{{article}}B{{chapter}}dropped", "", "A", "E", "B", "", ""},
        cut_case{"before{{chapter}}after", "", "", "", "", "", "before"},
        // Article markers alone: the whole text is the chapter region.
        cut_case{"A{{article}}E{{article}}B", "", "A", "E", "B", "", ""},
        // Chapter markers alone: the chapter region becomes trailing text.
        cut_case{"H{{chapter}}C{{chapter}}T", "H", "", "", "", "T", "C"},
        // One article marker counts as none; the text after it is lost.
        cut_case{"H{{chapter}}A{{article}}B{{chapter}}T", "H", "", "", "", "T", "A"},
        // A third marker and what follows it are dropped.
        cut_case{"H{{chapter}}A{{article}}E{{article}}B{{chapter}}T{{chapter}}X", "H", "A", "E", "B", "T", ""},
        cut_case{"H{{chapter}}A{{article}}E{{article}}B{{article}}Z{{chapter}}T", "H", "A", "E", "B", "T", ""},
        // Article markers outside the chapter region are plain text.
        cut_case{"{{article}}H{{chapter}}C{{chapter}}T{{article}}", "{{article}}H", "", "", "", "T{{article}}", "C"},
        cut_case{"{{chapter}}{{article}}{{article}}{{chapter}}", "", "", "", "", "", ""}));

// Only the part from the last dot counts, so @toc.tar.gz gives .gz, and the path is kept
// unchanged.
TEST(CutTocTemplate, TakesTheExtensionFromTheFileName) {
    EXPECT_EQ(cut_toc_template("tpl/a.b/@toc.html", "").extension, ".html");
    EXPECT_EQ(cut_toc_template("tpl/@toc.tar.gz", "").extension, ".gz");
    EXPECT_EQ(cut_toc_template("tpl/@toc.html", "x").path, "tpl/@toc.html");
}

// Lets the tests write nested documents as one expression; members are set in the order given.
json::value obj(std::initializer_list<std::pair<std::string, json::value>> members) {
    json::value v = json::make_object();
    for (const auto& [name, member] : members) v.set(name, member);
    return v;
}

json::value str(const char* s) { return json::make_string(s); }

// One exported article as the walk hands it on: its document, with the data under "article", and
// its written pages as paths relative to the site folder.
struct article_run {
    json::value doc;
    std::vector<std::string> pages;
};

// Stands in for the template scan and the article export: templates come from strings through
// add_template and pages are only names, so the files written below site are the tables of
// contents alone.
class TocAssembly : public ::testing::Test {
protected:
    void SetUp() override {
        root = folvane::testing_support::make_scratch_folder("folvane-toc");
        site = root + "/site";
        std::filesystem::create_directories(site);
        scan.template_specified = true;
        scan.template_folder = "tpl";
        scan.is_manual_files = true;

        // Three chapters: two articles, one article, and one whose articles were all filtered out.
        manual_doc = obj({{"manual", obj({{"title", str("Guide")},
                                          {"chapters", json::make_array({
                                                           obj({{"id", json::make_integer("1")}, {"title", str("One")}}),
                                                           obj({{"id", json::make_integer("2")}, {"title", str("Two")}}),
                                                           obj({{"id", json::make_integer("3")}, {"title", json::make_integer("33")}}),
                                                       })}})}});
        // Must match the chapter entries above in number and order, because the loop below and
        // run_manual pair both lists by index. The empty third list is the chapter whose articles
        // were filtered out.
        chapters = {{article("11", "Alpha"), article("12", "Beta")}, {article("21", "Gamma")}, {}};
        // A reference into manual_doc, so the lists set below become part of the document that
        // {{json}} later prints.
        json::value& entries = *manual_doc.find("manual")->find("chapters");
        for (std::size_t c = 0; c < chapters.size(); ++c) {
            json::value listed = json::make_array();
            for (const article_run& a : chapters[c])
                listed.push_back(obj({{"id", *a.doc.find("article")->find("id")},
                                            {"title", *a.doc.find("article")->find("title")}}));
            // Set for the empty chapter too, which then has an empty array instead of no
            // "articles" member.
            entries.items()[c].set("articles", listed);
        }
    }
    // GoogleTest calls this even after a fatal failure in the test body, so the scratch folder
    // goes away in that case as well.
    void TearDown() override { std::filesystem::remove_all(root); }

    // For "Alpha" the pages are Alpha.json, pages/Alpha.html and Alpha.html. The first one does
    // not fit an .html template and two do, so the expected links to pages/Alpha.html show that
    // the first match in list order wins.
    static article_run article(const char* id, const char* title) {
        json::value doc = obj({{"article", obj({{"id", json::make_integer(id)}, {"title", str(title)}})}});
        std::string name = title;
        return {doc, {name + ".json", "pages/" + name + ".html", name + ".html"}};
    }

    void add_template(const std::string& path, const std::string& text) {
        scan.manual_files.push_back(cut_toc_template(path, text));
    }

    // The calls in the order of the walk.
    void run_manual(const std::string& identifier = "Guide", const std::string& file_name = "") {
        // Each toc call returns a result that tests true when the run has to stop. ASSERT_FALSE
        // leaves the enclosing function, which is why this helper returns void.
        ASSERT_FALSE(toc_manual_start(buffers, scan, manual_doc, site, identifier, file_name));
        json::value& entries = *manual_doc.find("manual")->find("chapters");
        for (std::size_t c = 0; c < chapters.size(); ++c) {
            ASSERT_FALSE(toc_chapter_start(buffers, scan, entries.items()[c]));
            // For the third chapter this loop does nothing, yet start and end are still called, so
            // its head and tail appear around no entries.
            for (const article_run& a : chapters[c]) ASSERT_FALSE(toc_article_entry(buffers, scan, a.doc, a.pages));
            ASSERT_FALSE(toc_chapter_end(buffers, scan, entries.items()[c]));
        }
        ASSERT_FALSE(toc_manual_end(buffers, scan, manual_doc));
    }

    // Opened in binary mode so that line endings are compared as written. EXPECT_TRUE is used
    // because a fatal assertion cannot leave a function that returns a value; a missing file is
    // reported and read as an empty string.
    std::string read(const std::string& relative) const {
        std::ifstream in(site + "/" + relative, std::ios::binary);
        EXPECT_TRUE(in.good()) << relative;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string root;
    std::string site;
    template_scan scan;
    // Kept across several run_manual calls within one test, so a second manual starts with
    // whatever the first one left here.
    toc_buffers buffers;
    json::value manual_doc;
    std::vector<std::vector<article_run>> chapters;
};

// {{title}} takes its value from the block it stands in: manual, chapter or article. The third
// chapter's title is the number 33 and must print as plain digits. {{html}} in an entry and
// {{link}} in the footer are not filled there and stay as written.
TEST_F(TocAssembly, RepeatsChapterAndArticleBlocks) {
    add_template("tpl/@toc.html",
                 "<h1>{{title}}</h1>\n{{chapter}}<h2>{{title}}</h2><ul>{{article}}<li><a href=\"{{link}}\">{{title}}</a> "
                 "{{id}} {{html}}</li>{{article}}</ul><!--{{title}}-->\n{{chapter}}<footer>{{title}} {{link}}</footer>");
    run_manual();
    EXPECT_EQ(read("Guide.html"),
              "<h1>Guide</h1>\n"
              "<h2>One</h2><ul><li><a href=\"pages/Alpha.html\">Alpha</a> 11 {{html}}</li>"
              "<li><a href=\"pages/Beta.html\">Beta</a> 12 {{html}}</li></ul><!--One-->\n"
              "<h2>Two</h2><ul><li><a href=\"pages/Gamma.html\">Gamma</a> 21 {{html}}</li></ul><!--Two-->\n"
              "<h2>33</h2><ul></ul><!--33-->\n"
              "<footer>Guide {{link}}</footer>");
}

// The chapter region is "[{{title}}{{article}} {{id}}{{article}}]", so chapter One gives "[One",
// then " 11" and " 12", then "]". The text after the marker, with its {{title}}, never reaches the
// file.
TEST_F(TocAssembly, SingleChapterMarkerRepeatsTheTextBeforeIt) {
    add_template("tpl/@toc.json", "[{{title}}{{article}} {{id}}{{article}}]{{chapter}}dropped {{title}}");
    run_manual();
    EXPECT_EQ(read("Guide.json"), "[One 11 12][Two 21][33]");
}

TEST_F(TocAssembly, ArticleMarkersWithoutChapterMarkers) {
    add_template("tpl/@toc.json", "{{title}}:{{article}}{{id}},{{article}};\n");
    run_manual();
    EXPECT_EQ(read("Guide.json"), "One:11,12,;\nTwo:21,;\n33:;\n");
}

// The chapter region becomes trailing text, written once after the manual's tail instead of once
// per chapter. {{json}} is filled there, but {{title}} is not, so "C{{title}}|" comes out
// unchanged.
TEST_F(TocAssembly, ChapterMarkersWithoutArticleMarkersLeaveTrailingText) {
    add_template("tpl/@toc.json", "H{{title}}|{{chapter}}C{{title}}|{{json}}{{chapter}}T{{title}}|");
    run_manual();
    EXPECT_EQ(read("Guide.json"), "HGuide|TGuide|C{{title}}|" + json::to_json_text(manual_doc));
}

TEST_F(TocAssembly, EachTemplateWritesItsOwnFileWithTheManualJson) {
    std::filesystem::create_directories(site + "/nav");
    std::filesystem::create_directories(site + "/@article");
    add_template("tpl/nav/@toc.html", "{{chapter}}{{article}}{{link}} {{article}}{{chapter}}");
    add_template("tpl/@article/@toc.html", "{{chapter}}{{article}}{{link}} {{article}}{{chapter}}");
    add_template("tpl/@toc.json", "{{json}}");
    // The given file name replaces the identifier, so all three templates write index plus their
    // own extension, each in the folder matching its place below tpl.
    run_manual("Guide", "index");

    // Links lead from the table of contents' own folder; "@article" is not replaced there.
    EXPECT_EQ(read("nav/index.html"), "../pages/Alpha.html ../pages/Beta.html ../pages/Gamma.html ");
    EXPECT_EQ(read("@article/index.html"), "../pages/Alpha.html ../pages/Beta.html ../pages/Gamma.html ");
    std::string json_text = read("index.json");
    EXPECT_EQ(json_text, json::to_json_text(manual_doc));
    // The chapter entries list the exported articles by id and identifier.
    EXPECT_NE(json_text.find("\"title\": \"Gamma\""), std::string::npos) << json_text;
}

// Both runs share the buffers and must give the same ids, 11, 12 and 21 joined to 111221. If the
// start did not clear them, the second file would also hold the first manual's text.
TEST_F(TocAssembly, ManualStartDropsThePreviousManual) {
    add_template("tpl/@toc.json", "<{{title}}>{{chapter}}{{article}}{{id}}{{article}}{{chapter}}");
    run_manual("First");
    run_manual("Second");
    EXPECT_EQ(read("First.json"), "<Guide>111221");
    EXPECT_EQ(read("Second.json"), "<Guide>111221");
}

// The pages end in .json and .html, so .md has no match, and .JSON has none either because the
// comparison heeds case.
TEST_F(TocAssembly, StopsWhenNoPageHasTheExtension) {
    // The link is looked for even when the entry does not use it, or there is no entry at all.
    const std::pair<const char*, const char*> cases[] = {
        {"tpl/@toc.md", "{{chapter}}{{article}}x{{article}}{{chapter}}"},
        {"tpl/@toc.JSON", "{{json}}"},
    };
    // Replaces the whole list, so each case runs with one template and the extension in the
    // message can only be its own.
    for (const auto& [path, text] : cases) {
        scan.manual_files = {cut_toc_template(path, text)};
        ASSERT_FALSE(toc_manual_start(buffers, scan, manual_doc, site, "Guide", ""));
        ASSERT_FALSE(toc_chapter_start(buffers, scan, manual_doc.find("manual")->find("chapters")->items()[0]));
        fsutil::result failed = toc_article_entry(buffers, scan, chapters[0][0].doc, chapters[0][0].pages);
        // Must be fatal: the lines below read through failed, which holds nothing when the call
        // succeeded.
        ASSERT_TRUE(failed) << "the run went on for " << path;
        EXPECT_EQ(failed->status, 1);
        EXPECT_EQ(failed->line, "Error: We didn't find a file extension match for the article from the TOC with: " +
                                    scan.manual_files[0].extension);
    }
}

}  // namespace
}  // namespace folvane::templates
