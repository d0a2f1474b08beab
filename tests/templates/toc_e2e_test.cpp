// Tables of contents from a template folder, end to end: every written file compared byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"
#include "support/sample_account.h"

namespace ts = folvane::testing_support;

namespace {

using tree = std::map<std::string, std::string>;

// Manual 10 has a chapter without articles between two with; manual 11 has one article.
const std::string toc_account = R"json({
 "account": "acme", "user": "ardlow", "password": "trombacule",
 "sites": [{"id": 1, "title": "Docs", "manuals": [
   {"id": 10, "title": "Guide", "description": "the guide", "chapters": [
     {"id": 100, "title": "Start", "articles": [
       {"id": 1000, "title": "Intro", "manual_id": 10, "html_body": "<p>i</p>", "content_blocks": []},
       {"id": "a-1001", "title": "Setup?", "manual_id": 10, "html_body": "<p>s</p>", "content_blocks": []}]},
     {"id": 101, "title": "Empty", "articles": []},
     {"id": 102, "title": "More", "articles": [
       {"id": 1002, "title": "Calls", "manual_id": 10, "html_body": "<p>c</p>", "content_blocks": []}]}]},
   {"id": 11, "title": "Other", "chapters": [
     {"id": 110, "title": "Misc", "articles": [
       {"id": 1100, "title": "Odds", "manual_id": 11, "html_body": "<p>o</p>", "content_blocks": []}]}]}]}]
})json";

// An exported article as the tables of contents see it.
struct listed {
    // Spliced as is into the expected JSON, so a numeric id is written bare, as in 1000, while a
    // string id brings its own quotes, as in "a-1001".
    std::string id_json;     // the article's id as JSON
    // Also what the walk writes as the "title" of the article in the manual's JSON; the own title
    // below appears in pages and in {{title}} of a table of contents entry.
    std::string identifier;  // its page name without extension
    std::string title;       // its own title
};

// These three hold for the default naming, where the identifier is the id's text. The naming cases
// further down spell out their own values, because there the identifier comes from the title.
const listed intro{"1000", "1000", "Intro"};
const listed setup{"\"a-1001\"", "a-1001", "Setup?"};
const listed calls{"1002", "1002", "Calls"};

// The chapters of manual 10 with the articles exported from each.
using guide_chapters = std::vector<std::vector<listed>>;

// The position in the outer list is the chapter: 100, 101, 102. The empty middle list has to stay,
// or the article of chapter 102 would be expected under chapter 101.
const guide_chapters all_of_guide = {{intro, setup}, {}, {calls}};

// The JSON text form of manual 10's document after the walk changed its chapter entries.
std::string guide_json(const guide_chapters& exported) {
    // The loop runs over these three chapters and reads exported at the same index, so callers
    // must pass three lists, with an empty one for a chapter that exports nothing.
    const std::vector<std::pair<std::string, std::string>> chapters = {{"100", "Start"}, {"101", "Empty"}, {"102", "More"}};
    // Members are expected in alphabetical order (chapters, description, id, title), not in the
    // order of the account text above, which starts with id and title.
    std::string j = "{\n  \"manual\": {\n    \"chapters\": [";
    for (size_t c = 0; c < chapters.size(); ++c) {
        j += c == 0 ? "\n" : ",\n";
        j += "      {\n        \"articles\": ";
        // An empty array is expected as [] on the same line; one with elements puts each element
        // on lines of its own, indented two spaces further per level.
        if (exported[c].empty()) {
            j += "[]";
        } else {
            j += "[";
            for (size_t a = 0; a < exported[c].size(); ++a) {
                j += a == 0 ? "\n" : ",\n";
                // "title" gets the identifier, not the article's own title. With title_id naming,
                // article 1000 is listed as "Intro [1000]" although its page says "Intro".
                j += "          {\n            \"id\": " + exported[c][a].id_json + ",\n            \"title\": \"" +
                     exported[c][a].identifier + "\"\n          }";
            }
            j += "\n        ]";
        }
        j += ",\n        \"id\": " + chapters[c].first + ",\n        \"title\": \"" + chapters[c].second +
             "\"\n      }";
    }
    return j + "\n    ],\n    \"description\": \"the guide\",\n    \"id\": 10,\n    \"title\": \"Guide\"\n  }\n}";
}

// A table of contents with one link per line and nothing else.
const std::string links_toc = "{{chapter}}{{article}}{{link}}\n{{article}}{{chapter}}";

// Expected output of links_toc: one line per exported article across all chapters. A chapter
// without articles adds nothing, because links_toc has no text between its chapter and article
// markers. For intro with ".html" after it, the line is "1000.html".
std::string links_of(const guide_chapters& exported, const std::string& before, const std::string& after) {
    std::string text;
    for (const std::vector<listed>& chapter : exported)
        for (const listed& article : chapter) text += before + article.identifier + after + "\n";
    return text;
}

// Compared exactly and in this order, so the list fits only a template folder with an @article
// file and a @toc file but no @article folder, @images or @attachments. A test with another layout
// needs its own lines.
const std::vector<std::string> scan_lines_no_article_folder = {
    "Info: No @article folder found.", "Info: No @images file found.", "Info: No @attachments file found.",
    "Info: @article file(s) found.",   "Info: @toc file(s) found.",
};

// GoogleTest builds a new fixture object for each test, so each one gets its own temporary folder.
// root must stay declared before tpl and out, since members are initialised in declaration order
// and both paths are built from it.
struct TocE2e : ::testing::Test {
    std::string root = ts::make_temp_dir();
    std::string tpl = root + "/tpl";
    std::string out = root + "/out";

    // The extra arguments go last and keep their order, which the file name cases depend on: -M
    // before -m gives a different result from -M after it.
    ts::run_result export_with_template(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = ts::sample_credentials;
        for (const std::string& arg : {std::string("-o"), out, std::string("-t"), tpl}) args.push_back(arg);
        args.insert(args.end(), extra.begin(), extra.end());
        return ts::run_exporter(args, root);
    }
};

// --- chapters, entries and JSON, with two templates of different extensions ---

const std::string html_toc =
    "<h1>{{title}}</h1>\n"
    "{{chapter}}<h2>{{title}}</h2>\n<ul>\n"
    "{{article}}<li><a href=\"{{link}}\">{{title}}</a> {{id}} {{manual_id}} {{chapter_id}} {{html}}</li>\n"
    "{{article}}</ul><!-- {{title}} -->\n"
    "{{chapter}}<footer>{{title}} {{article}}</footer>\n";

// Builds what html_toc must yield for one manual: the head once, then head, entries and tail for
// each chapter, then the footer. chapter_titles and exported are read at the same index, so they
// need the same length; a chapter with an empty list still gives its heading and closing comment.
std::string html_toc_of(const std::string& manual, const std::vector<std::string>& chapter_titles,
                        const std::vector<std::vector<listed>>& exported, const std::string& manual_id) {
    std::string text = "<h1>" + manual + "</h1>\n";
    for (size_t c = 0; c < chapter_titles.size(); ++c) {
        text += "<h2>" + chapter_titles[c] + "</h2>\n<ul>\n";
        for (const listed& a : exported[c]) {
            // {{id}} in a table of contents is filled with plain text, so the JSON quotes of a
            // string id are cut off: the 8 characters of "a-1001" with quotes become the 6
            // without. A numeric id is used unchanged.
            std::string id_text = a.id_json[0] == '"' ? a.id_json.substr(1, a.id_json.size() - 2) : a.id_json;
            // The literal None is what {{chapter_id}} turns into for these articles, which carry
            // no such member. {{html}} is not filled in an entry and must come out as written.
            text += "<li><a href=\"" + a.identifier + ".html\">" + a.title + "</a> " + id_text + " " + manual_id +
                    " None {{html}}</li>\n";
        }
        text += "</ul><!-- " + chapter_titles[c] + " -->\n";
    }
    // After the second chapter marker {{title}} means the manual again, and an {{article}}
    // standing there is plain text that survives into the file.
    return text + "<footer>" + manual + " {{article}}</footer>\n";
}

struct filter_case {
    std::string name;
    std::vector<std::string> args;
    // Needs three lists even when the filter leaves a chapter empty, because guide_json and
    // html_toc_of index it by chapter.
    guide_chapters guide;
    std::vector<listed> other;  // exported from manual 11
};

// The parameter comes in through WithParamInterface rather than TestWithParam, because TocE2e
// already derives from ::testing::Test and a second copy of that base would be ambiguous.
struct TocChapters : TocE2e, ::testing::WithParamInterface<filter_case> {};

// With pages in two extensions, each table of contents has to pick the page that shares its own:
// 10.html links 1000.html and 10.json links 1000.json. The same run covers two manuals, so text
// carried over from manual 10 into manual 11 would show up here.
TEST_P(TocChapters, EveryChapterGivesHeadAndTailAndEachTemplateLinksItsOwnExtension) {
    const filter_case& c = GetParam();
    ts::load_service(toc_account);
    ts::write_files(tpl, {{"@article.html", "<h1>{{title}}</h1>\n"},
                          {"@article.json", "{\"id\": \"{{id}}\"}\n"},
                          {"@toc.html", html_toc},
                          // Only links and the manual's JSON.
                          {"@toc.json", links_toc + "{{json}}\n"}});

    ts::run_result result = export_with_template(c.args);

    ASSERT_EQ(result.status, 0) << result.out;
    // The tree lists every file the site may hold. A leftover marker such as @toc.html or
    // @article.json would fail the comparison just as a missing page would.
    tree expected = {
        {".folvane-export", ""},
        {"10.html", html_toc_of("Guide", {"Start", "Empty", "More"}, c.guide, "10")},
        {"10.json", links_of(c.guide, "", ".json") + guide_json(c.guide) + "\n"},
        {"11.html", html_toc_of("Other", {"Misc"}, {c.other}, "11")},
        {"11.json", links_of({c.other}, "", ".json") +
                        "{\n  \"manual\": {\n    \"chapters\": [\n      {\n        \"articles\": " +
                        (c.other.empty() ? std::string("[]")
                                         : "[\n          {\n            \"id\": 1100,\n            \"title\": \"1100\"\n"
                                           "          }\n        ]") +
                        ",\n        \"id\": 110,\n        \"title\": \"Misc\"\n      }\n    ],\n"
                        "    \"id\": 11,\n    \"title\": \"Other\"\n  }\n}\n"},
    };
    for (const std::vector<listed>& chapter : c.guide)
        for (const listed& a : chapter) {
            expected[a.identifier + ".html"] = "<h1>" + a.title + "</h1>\n";
            // {{id}} can be expected as the identifier only because these cases run without -i,
            // where both are the same text.
            expected[a.identifier + ".json"] = "{\"id\": \"" + a.identifier + "\"}\n";
        }
    for (const listed& a : c.other) {
        expected[a.identifier + ".html"] = "<h1>" + a.title + "</h1>\n";
        expected[a.identifier + ".json"] = "{\"id\": \"" + a.identifier + "\"}\n";
    }
    // Without -i the site folder is named after the site's id, here 1; the naming cases below look
    // in a folder named after the title instead.
    EXPECT_EQ(ts::read_tree(out + "/1"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, TocChapters,
    ::testing::Values(filter_case{"AllArticles", {}, all_of_guide, {{"1100", "1100", "Odds"}}},
                      // Only one article is exported: the other chapters, and manual 11, keep
                      // their heads and tails, and their `articles` become empty.
                      filter_case{"OneArticle", {"-a", "a-1001"}, {{setup}, {}, {}}, {}}),
    [](const ::testing::TestParamInfo<filter_case>& info) { return info.param.name; });

// --- where tables of contents are written and where their links lead ---

TEST_F(TocE2e, LinksClimbFromTheTableOfContentsOwnFolder) {
    ts::load_service(toc_account);
    ts::write_files(tpl, {{"@article/@article.html", "{{title}}"},
                          {"@toc.html", links_toc},
                          {"nav/deep/@toc.html", links_toc},
                          // Written into the site's copy of @article, which the clean-up removes.
                          {"@article/@toc.html", links_toc}});

    ts::run_result result = export_with_template({"-m", "10"});

    ASSERT_EQ(result.status, 0) << result.out;
    // Folders appear as keys ending in a slash with empty content. The @article folder is repeated
    // once per article under the article's identifier, so from nav/deep a link climbs two levels
    // and goes down into it: ../../1000/1000.html.
    EXPECT_EQ(ts::read_tree(out + "/1"),
              (tree{{".folvane-export", ""},
                    {"10.html", "1000/1000.html\na-1001/a-1001.html\n1002/1002.html\n"},
                    {"nav/", ""},
                    {"nav/deep/", ""},
                    {"nav/deep/10.html", "../../1000/1000.html\n../../a-1001/a-1001.html\n../../1002/1002.html\n"},
                    {"1000/", ""},
                    {"1000/1000.html", "Intro"},
                    {"a-1001/", ""},
                    {"a-1001/a-1001.html", "Setup?"},
                    {"1002/", ""},
                    {"1002/1002.html", "Calls"}}));
}

struct file_name_case {
    std::string name;
    std::vector<std::string> args;
    std::string toc_file;  // "" when none remains
};

struct TocFileName : TocE2e, ::testing::WithParamInterface<file_name_case> {};

// Only the table of contents is renamed by -M; the article pages keep their identifiers in all
// cases.
TEST_P(TocFileName, ManualFileNameReplacesTheManualIdentifier) {
    const file_name_case& c = GetParam();
    ts::load_service(toc_account);
    ts::write_files(tpl, {{"@article.html", "{{title}}"}, {"@toc.html", links_toc}});

    ts::run_result result = export_with_template(c.args);

    ASSERT_EQ(result.status, 0) << result.out;
    tree expected = {{".folvane-export", ""}, {"1000.html", "Intro"}, {"a-1001.html", "Setup?"}, {"1002.html", "Calls"}};
    // An empty toc_file adds no key, so the comparison then demands that no table of contents is
    // left, rather than skipping the check.
    if (!c.toc_file.empty()) expected[c.toc_file] = links_of(all_of_guide, "", ".html");
    EXPECT_EQ(ts::read_tree(out + "/1"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, TocFileName,
    ::testing::Values(file_name_case{"AfterManualId", {"-m", "10", "-M", "contents"}, "contents.html"},
                      // Named like the marker, the table of contents is removed with the markers.
                      file_name_case{"NamedLikeTheMarker", {"-m", "10", "-M", "@toc"}, ""},
                      // Given before -m, the name is dropped.
                      file_name_case{"BeforeManualId", {"-M", "contents", "-m", "10"}, "10.html"}),
    [](const ::testing::TestParamInfo<file_name_case>& info) { return info.param.name; });

// --- no page with the table of contents' extension ---

struct extension_case {
    std::string name;
    std::string article_template;
    std::string toc_template;
    std::string toc_text;
};

struct TocExtensionMismatch : TocE2e, ::testing::WithParamInterface<extension_case> {};

// The output is compared whole: the progress lines reach the first article, Intro, and the error
// is the last line. Any output for the second article or for manual 11 would fail the test.
TEST_P(TocExtensionMismatch, StopsAtTheFirstArticleLeavingNoHalfSite) {
    const extension_case& c = GetParam();
    ts::load_service(toc_account);
    ts::write_files(tpl, {{c.article_template, "{{id}}"}, {c.toc_template, c.toc_text}});

    ts::run_result result = export_with_template();

    EXPECT_EQ(result.status, 1);
    std::vector<std::string> lines = scan_lines_no_article_folder;
    for (const char* line : {"> Pulling sites", "> {'sites': [{'id': 1, 'title': 'Docs'}]}", ">> Processing site: Docs",
                             ">>> Processing manual: Guide", ">>>> Processing chapter: Start",
                             ">>>>> Processing article: Intro"})
        lines.push_back(line);
    // Taken from the last dot of the template's name, so @toc.html gives .html, the form with its
    // dot that ends the error message.
    std::string extension = c.toc_template.substr(c.toc_template.rfind('.'));
    lines.push_back("Error: We didn't find a file extension match for the article from the TOC with: " + extension);
    EXPECT_EQ(result.out, ts::text_of(lines));
    // The site was being built aside, and a stop before its end leaves nothing of it.
    EXPECT_EQ(ts::read_tree(out), tree{});
}

INSTANTIATE_TEST_SUITE_P(
    E2e, TocExtensionMismatch,
    ::testing::Values(extension_case{"HtmlTocWithJsonPages", "@article.json", "@toc.html", links_toc},
                      // Even a table of contents that holds no entry needs a page to link.
                      extension_case{"JsonOnlyTocWithHtmlPages", "@article.html", "@toc.json", "{{json}}"}),
    [](const ::testing::TestParamInfo<extension_case>& info) { return info.param.name; });

// --- naming by title changes the file names, the links and the JSON ---

struct naming_case {
    std::string name;
    std::string mode;
    std::string site;
    // The file of manual 10 within the site folder, with its extension; article pages get theirs
    // added in the test.
    std::string manual_file;
    guide_chapters guide;
};

struct TocNaming : TocE2e, ::testing::WithParamInterface<naming_case> {};

TEST_P(TocNaming, IdentifiersFollowTheNamingMode) {
    const naming_case& c = GetParam();
    ts::load_service(toc_account);
    // The title stands before the first chapter marker and {{json}} after the last, so the file
    // shows the manual's title, the links and the JSON in that order, and one comparison covers
    // all the places where an identifier is used.
    ts::write_files(tpl, {{"@article.html", "{{title}}"}, {"@toc.html", "{{title}}\n" + links_toc + "{{json}}\n"}});

    ts::run_result result = export_with_template({"-m", "10", "-i", c.mode});

    ASSERT_EQ(result.status, 0) << result.out;
    tree expected = {{".folvane-export", ""},
                     {c.manual_file, "Guide\n" + links_of(c.guide, "", ".html") + guide_json(c.guide) + "\n"}};
    // The page content stays the article's own title whatever the mode: the file is Setup.html,
    // but it holds "Setup?".
    for (const std::vector<listed>& chapter : c.guide)
        for (const listed& a : chapter) expected[a.identifier + ".html"] = a.title;
    EXPECT_EQ(ts::read_tree(out + "/" + c.site), expected);
}

// The mode applies at each level: with title_id the site folder is "Docs [1]", the manual's file
// "Guide [10].html" and the first page "Intro [1000].html". The question mark of "Setup?" is gone
// from the identifier, and with title_id the id follows the shortened title: "Setup [a-1001]".
INSTANTIATE_TEST_SUITE_P(
    E2e, TocNaming,
    ::testing::Values(naming_case{"Title",
                                  "title",
                                  "Docs",
                                  "Guide.html",
                                  {{{"1000", "Intro", "Intro"}, {"\"a-1001\"", "Setup", "Setup?"}},
                                   {},
                                   {{"1002", "Calls", "Calls"}}}},
                      naming_case{"TitleAndId",
                                  "title_id",
                                  "Docs [1]",
                                  "Guide [10].html",
                                  {{{"1000", "Intro [1000]", "Intro"}, {"\"a-1001\"", "Setup [a-1001]", "Setup?"}},
                                   {},
                                   {{"1002", "Calls [1002]", "Calls"}}}}),
    [](const ::testing::TestParamInfo<naming_case>& info) { return info.param.name; });

}  // namespace
