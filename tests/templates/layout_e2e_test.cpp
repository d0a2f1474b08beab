// The template folder end to end: its scan report, the site copies, the per-article folders and
// the clean-up, checked on whole output trees of the test build against the local fake service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/sample_account.h"
#include "support/immutable_flag.h"

namespace ts = folvane::testing_support;
namespace fs = std::filesystem;
using ts::set_immutable;

namespace {

using tree = std::map<std::string, std::string>;

// Site 1 has two manuals, so a table of contents is written between two articles' folder copies.
std::string layout_account(const std::string& intro_blocks = "[]") {
    // intro_blocks is pasted in as raw JSON, so it must be a complete array. The default gives
    // Intro nothing to download. The article ids 1000, 1001, 1100 and 2000 return as page and
    // folder names in the expected trees.
    return R"({"account": "acme", "user": "ardlow", "password": "trombacule", "sites": [
     {"id": 1, "title": "Docs", "manuals": [
       {"id": 10, "title": "Guide", "chapters": [{"id": 100, "title": "Start", "articles": [
         {"id": 1000, "title": "Intro", "html_body": "<p>Hello</p>", "content_blocks": )" +
           intro_blocks + R"(},
         {"id": 1001, "title": "Setup", "html_body": "<p>Set</p>", "content_blocks": []}]}]},
       {"id": 11, "title": "Tips", "chapters": [{"id": 110, "title": "More", "articles": [
         {"id": 1100, "title": "Trick", "html_body": "<p>Trick</p>", "content_blocks": []}]}]}]},
     {"id": 2, "title": "Extra", "manuals": [
       {"id": 20, "title": "Notes", "chapters": [{"id": 200, "title": "All", "articles": [
         {"id": 2000, "title": "Memo", "html_body": "<p>Memo</p>", "content_blocks": []}]}]}]}]})";
}

// Printed in Python's notation with single quotes. It names both sites even when -s picks one,
// because the list is printed as it was pulled.
const std::string sites_line = "> {'sites': [{'id': 1, 'title': 'Docs'}, {'id': 2, 'title': 'Extra'}]}";

// The number of ">" signs gives the depth: two for a site, three for a manual, four for a chapter,
// five for an article. The first entry is also used alone, where a run stops at the site's folder.
const std::vector<std::string> site_1_lines = {
    ">> Processing site: Docs",          ">>> Processing manual: Guide",      ">>>> Processing chapter: Start",
    ">>>>> Processing article: Intro",   ">>>>> Processing article: Setup",   ">>> Processing manual: Tips",
    ">>>> Processing chapter: More",     ">>>>> Processing article: Trick",
};

const std::vector<std::string> site_2_lines = {
    ">> Processing site: Extra", ">>> Processing manual: Notes", ">>>> Processing chapter: All",
    ">>>>> Processing article: Memo"};

// The report for a template folder that holds nothing but an @article file. The order is fixed:
// @article folder, @images, @attachments, @article files, @toc files. A missing @toc file is a
// warning and the run goes on.
const std::vector<std::string> minimal_scan = {
    "Info: No @article folder found.", "Info: No @images file found.", "Info: No @attachments file found.",
    "Info: @article file(s) found.", "Warn: No @toc file found."};

// Taking a list of lists lets callers mix named lists with lines written in place. The order of
// the parts is the order expected on the screen.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// What a run limited to site 1 prints after the scan report. A run over both sites pulls the list
// once, so its tests put the bare site_2_lines after this instead of walk_of_site_2.
std::vector<std::string> walk_of_site_1() { return concat({{"> Pulling sites", sites_line}, site_1_lines}); }
std::vector<std::string> walk_of_site_2() { return concat({{"> Pulling sites", sites_line}, site_2_lines}); }

// Order and repeats are kept, so comparing the result also checks how many requests were made.
std::vector<std::string> paths_of(const std::vector<ts::logged_request>& requests) {
    std::vector<std::string> paths;
    for (const ts::logged_request& request : requests) paths.push_back(request.path);
    return paths;
}

// Every "{tpl}" replaced by the template folder as given on the command line; the paths in the
// lines joined with the exporter's separator.
std::vector<std::string> with_template(const std::vector<std::string>& lines, const std::string& tpl) {
    std::vector<std::string> result;
    for (std::string line : lines) {
        // Separators are changed before the template folder is put in, because the exporter prints
        // that folder as it was typed. In the other order, slashes inside the typed path would be
        // changed too.
        for (char& c : line)
            if (c == '/') c = ts::separator[0];
        // The search goes on behind the inserted path, so a path that itself contained "{tpl}"
        // could not make this loop endless. The 5 is the length of "{tpl}".
        for (size_t at = line.find("{tpl}"); at != std::string::npos; at = line.find("{tpl}", at + tpl.size()))
            line.replace(at, 5, tpl);
        result.push_back(line);
    }
    return result;
}

// An entry with an empty path turns into the prefix itself: under "1/" it stands for the site
// folder.
tree prefixed(const std::string& prefix, const tree& entries) {
    tree result;
    for (const auto& [path, bytes] : entries) result[prefix + path] = bytes;
    return result;
}

// Looks at a link itself and not at its target, so a link left in the site folder shows up as one.
// EXPECT is used because gtest's ASSERT works only in functions that return void; after a failure
// the caller gets a zeroed struct.
struct stat lstat_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Follows links, so the template's linked.css is measured as the style sheet behind it.
struct stat stat_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

void set_times(const std::string& path, long seconds) {
    // The type of a stat time field: seconds and nanoseconds.
    using file_time = decltype(stat_of(path).st_mtim);
    // utimensat takes the access time first and the modification time second. Their nanoseconds
    // differ, so a copy that mixed up the two would be caught.
    const file_time times[2] = {{seconds, 111111111}, {seconds, 123456789}};
    // A failure here leaves this helper only; the calling test carries on with the failure
    // recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// All paths lie below one temporary root, so a tree of the root covers the template, the output
// and anything else a test puts beside them. Members are initialised in the order they are
// declared, so root has to stay first.
struct LayoutE2e : ::testing::Test {
    std::string root = ts::make_temp_dir();
    std::string home = root + "/home";
    std::string tpl = root + "/tpl";
    std::string out = root + "/out";

    // The home folder is handed to each run and has to be there beforehand. A key that ends in a
    // slash stands for a folder, here and in the trees that read_tree returns.
    void SetUp() override { ts::write_files(root, {{"home/", ""}}); }

    // Adds the credentials and nothing else. Tests that need an unusual template or output folder,
    // or no template at all, pass those options themselves.
    ts::run_result run(const std::vector<std::string>& extra) {
        std::vector<std::string> args = ts::sample_credentials;
        args.insert(args.end(), extra.begin(), extra.end());
        return ts::run_exporter(args, home);
    }

    // Uses the fixture's own template and output folders. Without further arguments both sites are
    // exported; "-s" with a site id limits the run to that site.
    ts::run_result export_template(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"-t", tpl, "-o", out};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }
};

// --- The scan report ---

struct scan_case {
    // Becomes part of the test's name, so it must be unique and made of letters and digits. The
    // test also looks at it to skip cases, which means that renaming a case can change where it
    // runs.
    std::string name;
    tree files;                      // below the temporary root
    std::string template_arg;        // below the temporary root; "" runs without -t
    std::vector<std::string> lines;  // "{tpl}" is the template folder as given
    int status;                      // 0: the walk of site 2 follows the lines
};

struct LayoutScan : LayoutE2e, ::testing::WithParamInterface<scan_case> {};

// Runs each case with "-s 2", since site 2 has a single article and a short walk. When the scan
// succeeds, the walk that follows proves that the run went on; when it fails, the report is the
// whole output.
TEST_P(LayoutScan, ReportsTheTemplateFolder) {
    const scan_case& c = GetParam();
    if (ts::windows_exporter && c.name.find("NotInTheLocaleEncoding") != std::string::npos)
        GTEST_SKIP() << "the Windows exporter reads template files in the ANSI code page, which decodes these "
                        "bytes (the platform tests give it one that cannot be decoded)";
    if (c.name == "ArticleFolderNameWithUnitSeparator") {
        SKIP_UNLESS_POSIX_EXPORTER("control characters in file names");
    }
    // The files are placed below the root and not below the template folder, so a case can leave
    // the template out or make it a plain file.
    ts::write_files(root, c.files);
    ts::fake_service& service = ts::load_service(layout_account());
    // An empty argument stays empty, so that the run without -t does not turn into one with the
    // root as its template.
    std::string template_folder = c.template_arg.empty() ? "" : root + "/" + c.template_arg;

    std::vector<std::string> args = {"-o", out, "-s", "2"};
    if (!template_folder.empty()) args.insert(args.end(), {"-t", template_folder});
    ts::run_result result = run(args);

    // The folder goes in as typed. For "tpl/" the line "{tpl}pages/@article" therefore ends in
    // "tpl/pages/@article", with a single slash.
    std::vector<std::string> lines = with_template(c.lines, template_folder);
    EXPECT_EQ(result.status, c.status);
    if (c.status == 0) {
        lines = concat({lines, walk_of_site_2()});
        EXPECT_EQ(result.out, ts::text_of(lines));
        // Shows that the service does log requests, which gives the empty log expected after an
        // error its meaning.
        EXPECT_FALSE(service.requests().empty());
    } else {
        // A scan error ends the run before the first request and before any folder is made.
        EXPECT_EQ(result.out, ts::text_of(lines));
        EXPECT_TRUE(service.requests().empty());
        EXPECT_EQ(ts::read_tree(out), tree{});
    }
}

// An error cuts the report off at the step where it is found. Two @article folders leave the error
// as the only line, two @images files come after the @article line, and two @attachments files
// after both. Template files are read last, so a file that cannot be decoded is reported after the
// "file(s) found" lines.
INSTANTIATE_TEST_SUITE_P(
    E2e, LayoutScan,
    ::testing::Values(
        scan_case{"NoTemplate", {}, "", {ts::plain_warning}, 0},
        scan_case{"FolderNotFound",
                  {{"elsewhere/@article.html", "x"}},
                  "tpl",
                  {"Error: Template folder not found. Try 'run -h' if you need help."},
                  1},
        scan_case{"OnlyAnArticleTemplate", {{"tpl/@article.html", "{{title}}"}}, "tpl", minimal_scan, 0},
        scan_case{"EveryMarkerOnce",
                  {{"tpl/pages/@article/@article.html", "{{title}}"},
                   {"tpl/media/@images", ""},
                   {"tpl/pages/@article/files/@attachments", "content is ignored"},
                   {"tpl/@toc.html", "contents"}},
                  "tpl",
                  {"Info: Template folder has @article folder. {tpl}/pages/@article",
                   "Info: Template folder has @images file. media",
                   "Info: Template folder has @attachments file. pages/@article/files",
                   "Info: @article file(s) found.", "Info: @toc file(s) found."},
                  0},
        // The found folder is the template folder as typed joined with the relative path.
        scan_case{"TemplateFolderWithTrailingSeparator",
                  {{"tpl/pages/@article/@article.html", "{{title}}"}, {"tpl/media/@images", ""}},
                  "tpl/",
                  {"Info: Template folder has @article folder. {tpl}pages/@article",
                   "Info: Template folder has @images file. media", "Info: No @attachments file found.",
                   "Info: @article file(s) found.", "Warn: No @toc file found."},
                  0},
        scan_case{"ArticleFolderNameWithFurtherWords",
                  {{"tpl/@article.html", "{{title}}"}, {"tpl/pages/Copy of @article/note.txt", "n"},
                   {"tpl/pages/@articles/", ""}},
                  "tpl",
                  {"Info: Template folder has @article folder. {tpl}/pages/Copy of @article",
                   "Info: No @images file found.", "Info: No @attachments file found.",
                   "Info: @article file(s) found.", "Warn: No @toc file found."},
                  0},
        // Words split at the characters with the Unicode White_Space property only; the unit
        // separator is not one of them.
        scan_case{"ArticleFolderNameWithUnitSeparator",
                  {{"tpl/@article.html", "{{title}}"}, {"tpl/notes\x1F@article/run.sh", "echo"}},
                  "tpl",
                  {"Info: No @article folder found.", "Info: No @images file found.",
                   "Info: No @attachments file found.", "Info: @article file(s) found.", "Warn: No @toc file found."},
                  0},
        // Markers in the template folder itself: the info lines end with the space after "file.".
        scan_case{"MarkersAtTheTop",
                  {{"tpl/@article.html", "{{title}}"}, {"tpl/@images", ""}, {"tpl/@attachments", ""}},
                  "tpl",
                  {"Info: No @article folder found.", "Info: Template folder has @images file. ",
                   "Info: Template folder has @attachments file. ", "Info: @article file(s) found.",
                   "Warn: No @toc file found."},
                  0},
        scan_case{"NestedArticleFolders",
                  {{"tpl/@article/Copy of @article/@article.html", "{{title}}"}},
                  "tpl",
                  {"Error: More than one @article folder found."},
                  1},
        scan_case{"SiblingArticleFolders",
                  {{"tpl/a/@article/", ""}, {"tpl/b/@article/", ""}, {"tpl/@article.html", "{{title}}"}},
                  "tpl",
                  {"Error: More than one @article folder found."},
                  1},
        // A marker inside the @article folder counts like any other.
        scan_case{"TwoImageMarkers",
                  {{"tpl/@images", ""}, {"tpl/@article/@images", ""}, {"tpl/@article/@article.html", "{{title}}"}},
                  "tpl",
                  {"Info: Template folder has @article folder. {tpl}/@article",
                   "Error: More than one @images file found."},
                  1},
        scan_case{"TwoAttachmentMarkers",
                  {{"tpl/a/@attachments", ""}, {"tpl/b/c/@attachments", ""}, {"tpl/@article.html", "{{title}}"}},
                  "tpl",
                  {"Info: No @article folder found.", "Info: No @images file found.",
                   "Error: More than one @attachments file found."},
                  1},
        // Neither a name without the dot nor one with letters before the marker is a template.
        scan_case{"NoArticleTemplate",
                  {{"tpl/@article", "x"}, {"tpl/x@article.html", "x"}, {"tpl/@toc.html", "contents"}},
                  "tpl",
                  {"Info: No @article folder found.", "Info: No @images file found.",
                   "Info: No @attachments file found.", "Error: No @article file found."},
                  1},
        // A plain file passes the existence test and then holds no templates.
        scan_case{"TemplateIsAFile",
                  {{"tpl", "not a folder"}},
                  "tpl",
                  {"Info: No @article folder found.", "Info: No @images file found.",
                   "Info: No @attachments file found.", "Error: No @article file found."},
                  1},
        // The harness runs under C.UTF-8: these bytes are not valid UTF-8.
        scan_case{"ArticleTemplateNotInTheLocaleEncoding",
                  {{"tpl/@article.html", "caf\xE9 {{title}}"}},
                  "tpl",
                  {"Info: No @article folder found.", "Info: No @images file found.",
                   "Info: No @attachments file found.", "Info: @article file(s) found.",
                   "Error: Could not read the template file: {tpl}/@article.html"},
                  1},
        scan_case{"TocTemplateNotInTheLocaleEncoding",
                  {{"tpl/@article.html", "{{title}}"}, {"tpl/sub/@toc.html", "\xFF\xFE<ul>"}},
                  "tpl",
                  {"Info: No @article folder found.", "Info: No @images file found.",
                   "Info: No @attachments file found.", "Info: @article file(s) found.",
                   "Info: @toc file(s) found.", "Error: Could not read the template file: {tpl}/sub/@toc.html"},
                  1}),
    [](const ::testing::TestParamInfo<scan_case>& info) { return info.param.name; });

// --- Site set-up ---

TEST_F(LayoutE2e, SiteFolderIsAFaithfulCopyOfTheTemplate) {
    SKIP_UNLESS_POSIX_EXPORTER("file modes, symbolic links and times in nanoseconds");
    ts::write_files(root, {{"tpl/@article.html", "<h1>{{title}}</h1>"},
                           {"tpl/style/site.css", "body {}"},
                           {"tpl/bin/run.sh", "#!/bin/sh\necho hi\n"},
                           {"tpl/empty/", ""},
                           {"tpl/docs/deep/readme.txt", "read me"}});
    // Both link targets are relative to the template folder. One leads to a file and one to a
    // folder, since the copy has to resolve the two kinds.
    fs::create_symlink("style/site.css", tpl + "/linked.css");
    fs::create_directory_symlink("docs", tpl + "/shared");
    // None of these modes is what a new file or folder gets under the common umask 022, 0644 and
    // 0755, so a copy that does not carry modes over cannot pass by luck.
    ASSERT_EQ(::chmod((tpl + "/bin/run.sh").c_str(), 0750), 0);
    ASSERT_EQ(::chmod((tpl + "/style/site.css").c_str(), 0604), 0);
    ASSERT_EQ(::chmod((tpl + "/bin").c_str(), 0711), 0);
    ASSERT_EQ(::chmod((tpl + "/docs/deep").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(tpl.c_str(), 0751), 0);
    // Old, distinct times with nanoseconds, set from the leaves up.
    const std::vector<std::string> copied = {"style/site.css", "bin/run.sh", "docs/deep/readme.txt", "docs/deep",
                                             "docs", "style", "bin", "empty"};
    // The step of one day is added before each call, so the first entry gets 1000086400 and each
    // later one a day more. No two entries share a time, so a time taken from the wrong entry
    // shows up.
    long seconds = 1000000000;
    for (const std::string& relative : copied) set_times(tpl + "/" + relative, seconds += 86400);
    // Taken after the links are in place and compared again at the end: exporting must leave the
    // template as it was.
    tree template_before = ts::read_tree(tpl);
    ts::load_service(layout_account());

    ts::run_result result = export_template({"-s", "1"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ts::text_of(concat({minimal_scan, walk_of_site_1()})));
    // Links come over as what they point to.
    EXPECT_EQ(ts::read_tree(out), prefixed("1/", {{"", ""},
                                                  {".folvane-export", ""},
                                                  {"1000.html", "<h1>Intro</h1>"},
                                                  {"1001.html", "<h1>Setup</h1>"},
                                                  {"1100.html", "<h1>Trick</h1>"},
                                                  {"style/", ""},
                                                  {"style/site.css", "body {}"},
                                                  {"bin/", ""},
                                                  {"bin/run.sh", "#!/bin/sh\necho hi\n"},
                                                  {"empty/", ""},
                                                  {"docs/", ""},
                                                  {"docs/deep/", ""},
                                                  {"docs/deep/readme.txt", "read me"},
                                                  {"linked.css", "body {}"},
                                                  {"shared/", ""},
                                                  {"shared/deep/", ""},
                                                  {"shared/deep/readme.txt", "read me"}}));
    // Adds the names that exist in the site because links were resolved. In the template they are
    // reached through the links, so shared/deep is measured against docs/deep.
    std::vector<std::string> compared = copied;
    compared.insert(compared.end(), {"linked.css", "shared", "shared/deep", "shared/deep/readme.txt"});
    for (const std::string& relative : compared) {
        struct stat original = stat_of(tpl + "/" + relative);
        struct stat copy = lstat_of(out + "/1/" + relative);
        // The mode holds the file type as well as the permissions, so a link or folder in place of
        // a file fails here too.
        EXPECT_EQ(copy.st_mode, original.st_mode) << relative;
        EXPECT_EQ(copy.st_mtim.tv_sec, original.st_mtim.tv_sec) << relative;
        // A copy that kept whole seconds only would pass the line above and fail here.
        EXPECT_EQ(copy.st_mtim.tv_nsec, original.st_mtim.tv_nsec) << relative;
    }
    // For the site folder itself the mode alone is compared: pages are written into it, which
    // changes its modification time.
    EXPECT_EQ(lstat_of(out + "/1").st_mode, stat_of(tpl).st_mode);
    EXPECT_EQ(ts::read_tree(tpl), template_before);
}

// Runs the same export twice with damage in between and expects the same output and the same tree,
// so nothing from the earlier run may survive.
TEST_F(LayoutE2e, SecondRunReplacesEachSiteFolderCompletely) {
    ts::write_files(root, {{"tpl/@article.html", "{{title}}"},
                           {"tpl/index.html", "home"},
                           {"tpl/pages/@article/note.txt", "note"}});
    ts::load_service(layout_account());
    // Both sites belong to this walk, but the list of sites is pulled and printed once.
    std::vector<std::string> lines = concat({{"Info: Template folder has @article folder. " + ts::printed_path(tpl, "pages/@article"),
                                              "Info: No @images file found.", "Info: No @attachments file found.",
                                              "Info: @article file(s) found.", "Warn: No @toc file found."},
                                             walk_of_site_1(), site_2_lines});
    // No @article folder is left in either site: each article has its own copy under its id. Each
    // site also holds a .folvane-export file, by which the second run recognises the folder as its
    // own.
    tree expected = {{"1/", ""},
                     {"1/.folvane-export", ""},
                     {"1/index.html", "home"},
                     {"1/1000.html", "Intro"},
                     {"1/1001.html", "Setup"},
                     {"1/1100.html", "Trick"},
                     {"1/pages/", ""},
                     {"1/pages/1000/", ""},
                     {"1/pages/1000/note.txt", "note"},
                     {"1/pages/1001/", ""},
                     {"1/pages/1001/note.txt", "note"},
                     {"1/pages/1100/", ""},
                     {"1/pages/1100/note.txt", "note"},
                     {"2/", ""},
                     {"2/.folvane-export", ""},
                     {"2/index.html", "home"},
                     {"2/2000.html", "Memo"},
                     {"2/pages/", ""},
                     {"2/pages/2000/", ""},
                     {"2/pages/2000/note.txt", "note"}};

    ts::run_result first = export_template();
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.out, ts::text_of(lines));
    // The second half means something only if the first run left exactly this tree, so a
    // difference ends the test here.
    ASSERT_EQ(ts::read_tree(out), expected);

    // Covers an extra file at the top, a changed file, an extra file inside an article's folder, a
    // left-over @article folder and new nested folders. The .folvane-export files are left alone,
    // because without them the second run would refuse to replace the folders.
    ts::write_files(out, {{"1/stray.txt", "stray"},
                          {"1/index.html", "changed"},
                          {"1/pages/1000/stray.txt", "stray"},
                          {"1/pages/@article/", ""},
                          {"2/new/deeper/", ""}});
    // A lost page counts as damage too; the second run has to write it again.
    fs::remove(out + "/2/2000.html");

    ts::run_result second = export_template();
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, ts::text_of(lines));
    EXPECT_EQ(ts::read_tree(out), expected);
}

// The state is made by a function and not given as a tree of files, because some cases also create
// symbolic links.
struct refused_case {
    std::string name;
    std::function<void(const std::string& root)> prepare;  // makes what is at out/1 and around it
};

struct LayoutRefusedSiteFolder : LayoutE2e, ::testing::WithParamInterface<refused_case> {};

TEST_P(LayoutRefusedSiteFolder, IsLeftUntouched) {
    // Goes by the name, so a new case that makes a symbolic link needs "Link" in its name to be
    // skipped where links are not supported.
    if (GetParam().name.find("Link") != std::string::npos) {
        SKIP_UNLESS_POSIX_EXPORTER("symbolic links");
    }
    ts::write_files(root, {{"tpl/@article.html", "{{title}}"}});
    GetParam().prepare(root);
    // Taken after the case is prepared, and of the whole root, so the final comparison also covers
    // the folders and files that links point to.
    tree before = ts::read_tree(root);
    ts::fake_service& service = ts::load_service(layout_account());

    ts::run_result result = export_template();

    EXPECT_EQ(result.status, 1);
    // The run ends at the first refused site: Docs is announced, the error follows, and site 2 is
    // not reached.
    EXPECT_EQ(result.out, ts::text_of(concat({minimal_scan, {"> Pulling sites", sites_line, site_1_lines[0],
                                                             "Error: Not replacing a folder that this exporter "
                                                             "did not create: " + ts::printed_path(out, "1")}})));
    EXPECT_EQ(ts::read_tree(root), before);
    // The list of sites is the one request made. The folder is checked before any manual is asked
    // for, so a refusal costs no further traffic.
    EXPECT_EQ(paths_of(service.requests()), std::vector<std::string>{"/api/v2/sites"});
}

// Together the cases show what it takes for an existing folder to be replaced: it must be a real
// folder and hold .folvane-export as a regular file. Even an empty folder is refused.
INSTANTIATE_TEST_SUITE_P(
    E2e, LayoutRefusedSiteFolder,
    ::testing::Values(
        refused_case{"FolderWithoutMarker",
                     [](const std::string& root) {
                         ts::write_files(root, {{"out/1/mine.txt", "mine"}, {"out/1/sub/keep.txt", "keep"}});
                     }},
        refused_case{"EmptyFolder", [](const std::string& root) { ts::write_files(root, {{"out/1/", ""}}); }},
        refused_case{"PlainFile", [](const std::string& root) { ts::write_files(root, {{"out/1", "a file"}}); }},
        refused_case{"MarkerThatIsAFolder",
                     [](const std::string& root) {
                         // The name alone is not enough: here .folvane-export is a folder, so
                         // out/1 is not taken for an earlier export.
                         ts::write_files(root, {{"out/1/.folvane-export/", ""}, {"out/1/mine.txt", "mine"}});
                     }},
        refused_case{"MarkerThatIsALink",
                     [](const std::string& root) {
                         // The link leads to a regular file, so a check that followed links would
                         // accept it as the marker.
                         ts::write_files(root, {{"out/1/mine.txt", "mine"}, {"elsewhere/marker", ""}});
                         fs::create_symlink(root + "/elsewhere/marker", root + "/out/1/.folvane-export");
                     }},
        // Deleting through the link would empty a folder elsewhere.
        refused_case{"LinkToAMarkedFolder",
                     [](const std::string& root) {
                         ts::write_files(root, {{"elsewhere/.folvane-export", ""}, {"elsewhere/mine.txt", "mine"},
                                                {"out/", ""}});
                         fs::create_directory_symlink(root + "/elsewhere", root + "/out/1");
                     }},
        refused_case{"DanglingLink",
                     [](const std::string& root) {
                         ts::write_files(root, {{"out/", ""}});
                         // An existence test that follows links reports a dangling link as absent.
                         // Such a test would treat out/1 as free, although something is there.
                         fs::create_symlink(root + "/nowhere", root + "/out/1");
                     }}),
    [](const ::testing::TestParamInfo<refused_case>& info) { return info.param.name; });

struct output_overlap_case {
    std::string name;
    std::string template_arg;  // below the temporary root
    // Reaches the exporter unresolved, so it may hold dots and a trailing slash.
    std::string output_arg;    // below the temporary root
};

struct LayoutOutputOverlap : LayoutE2e, ::testing::WithParamInterface<output_overlap_case> {};

// An output folder equal to the template or inside it would put every site into the template. That
// can be told from the two arguments, so the run ends before the list of sites is pulled.
TEST_P(LayoutOutputOverlap, IsRefusedBeforeAnyRequest) {
    const output_overlap_case& c = GetParam();
    // other/ is made so that the path "other/../tpl" can be resolved on disk.
    ts::write_files(root, {{"tpl/@article.html", "{{title}}"}, {"other/", ""}});
    tree before = ts::read_tree(root);
    ts::fake_service& service = ts::load_service(layout_account());
    std::string output_folder = root + "/" + c.output_arg;

    ts::run_result result = run({"-t", root + "/" + c.template_arg, "-o", output_folder});

    EXPECT_EQ(result.status, 1);
    // The scan report comes first, as the overlap is checked after it. The message repeats the
    // output folder as typed, with its dots and trailing slash, and not in resolved form.
    EXPECT_EQ(result.out,
              ts::text_of(concat({minimal_scan,
                                  {"Error: The site folder and the template folder overlap: " + output_folder}})));
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(ts::read_tree(root), before);
}

// The last case has the slash on the template's side: "tpl/" and "tpl" are the same folder
// although the texts differ.
INSTANTIATE_TEST_SUITE_P(
    E2e, LayoutOutputOverlap,
    ::testing::Values(output_overlap_case{"OutputIsTheTemplate", "tpl", "tpl"},
                      output_overlap_case{"OutputInsideTheTemplate", "tpl", "tpl/out"},
                      output_overlap_case{"OutputInsideTheTemplateByDots", "tpl", "other/../tpl/./sub/"},
                      output_overlap_case{"TemplateWithTrailingSeparator", "tpl/", "tpl"}),
    [](const ::testing::TestParamInfo<output_overlap_case>& info) { return info.param.name; });

struct site_overlap_case {
    std::string name;
    // Begins with "Docs", the title of site 1, because the test names the site folders by title.
    std::string template_at;  // below the temporary root
};

struct LayoutSiteOverlap : LayoutE2e, ::testing::WithParamInterface<site_overlap_case> {};

// The template lies in the output folder, where the site titled Docs gets its folder.
TEST_P(LayoutSiteOverlap, IsRefusedWithTheSiteFolder) {
    const site_overlap_case& c = GetParam();
    ts::write_files(root, {{c.template_at + "/@article.html", "{{title}}"}, {c.template_at + "/keep.txt", "keep"}});
    tree before = ts::read_tree(root);
    ts::fake_service& service = ts::load_service(layout_account());

    // The output folder is the root itself and "-i title" names folders after titles, so site 1
    // belongs at Docs. The output folder only contains the template here, which is allowed; the
    // clash appears once the title is known.
    ts::run_result result = run({"-t", root + "/" + c.template_at, "-o", root, "-i", "title"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              ts::text_of(concat({minimal_scan,
                                  {"> Pulling sites", sites_line, site_1_lines[0],
                                   "Error: The site folder and the template folder overlap: " +
                                       ts::printed_path(root, "Docs")}})));
    EXPECT_EQ(ts::read_tree(root), before);
    // Unlike an output folder inside the template, this overlap takes one request to find, since
    // the site's folder name comes from the service.
    EXPECT_EQ(paths_of(service.requests()), std::vector<std::string>{"/api/v2/sites"});
}

// In the second case the template lies one level below the site folder, so replacing that folder
// would delete the template with it.
INSTANTIATE_TEST_SUITE_P(E2e, LayoutSiteOverlap,
                         ::testing::Values(site_overlap_case{"SiteFolderIsTheTemplate", "Docs"},
                                           site_overlap_case{"SiteFolderHoldsTheTemplate", "Docs/tpl"}),
                         [](const ::testing::TestParamInfo<site_overlap_case>& info) { return info.param.name; });

// --- Per-article folders and clean-up ---

struct article_folder_case {
    std::string name;
    tree files;                      // below the template folder
    std::vector<std::string> scan;   // "{tpl}" is the template folder
    // Leaves out the entry for the folder itself and its .folvane-export file, which the test adds
    // to each case.
    tree site;                       // site 1's folder after the run
};

struct LayoutArticleFolders : LayoutE2e, ::testing::WithParamInterface<article_folder_case> {};

// Checks what is left once clean-up is done: one folder per article in the place of the @article
// folder, and neither that folder nor any marker or template file.
TEST_P(LayoutArticleFolders, LeaveOneFolderPerArticleAndNoMarkers) {
    const article_folder_case& c = GetParam();
    ts::write_files(tpl, c.files);
    tree template_before = ts::read_tree(tpl);
    ts::load_service(layout_account());

    ts::run_result result = export_template({"-s", "1"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ts::text_of(concat({with_template(c.scan, tpl), walk_of_site_1()})));
    tree expected = prefixed("1/", c.site);
    expected["1/"] = "";
    expected["1/.folvane-export"] = "";
    // The whole output folder is compared, so a left-over marker, a stray @article copy or a
    // folder for site 2 would all be seen.
    EXPECT_EQ(ts::read_tree(out), expected);
    EXPECT_EQ(ts::read_tree(tpl), template_before);
}

// Clean-up removes the marker files but keeps the folders they lay in, so media/, files/ and each
// img/ remain even when empty. Contents pages take the manual's id, 10 and 11, and the extension
// of their template.
INSTANTIATE_TEST_SUITE_P(
    E2e, LayoutArticleFolders,
    ::testing::Values(
        // The table of contents inside the @article folder is written into the site's copy of it
        // after manual Guide; the folder of Trick (manual Tips) does not receive it, because each
        // per-article folder is copied from the template. The site's copy goes at clean-up.
        article_folder_case{"AtTheTop",
                            {{"@article/@article.html", "<p>{{title}}</p>"},
                             {"@article/img/@images", ""},
                             {"@article/@toc.html", "chapter list"},
                             {"index.html", "home"}},
                            {"Info: Template folder has @article folder. {tpl}/@article",
                             "Info: Template folder has @images file. @article/img",
                             "Info: No @attachments file found.", "Info: @article file(s) found.",
                             "Info: @toc file(s) found."},
                            {{"index.html", "home"},
                             {"1000/", ""},
                             {"1000/1000.html", "<p>Intro</p>"},
                             {"1000/img/", ""},
                             {"1001/", ""},
                             {"1001/1001.html", "<p>Setup</p>"},
                             {"1001/img/", ""},
                             {"1100/", ""},
                             {"1100/1100.html", "<p>Trick</p>"},
                             {"1100/img/", ""}}},
        article_folder_case{"InASubfolder",
                            {{"index.html", "home"},
                             {"@toc.html", "contents"},
                             {"media/@images", ""},
                             {"files/@attachments", ""},
                             {"pages/@article/@article.html", "<p>{{title}}</p>"},
                             {"pages/@article/img/logo.txt", "logo"},
                             {"pages/@articles/keep.txt", "keep"}},
                            {"Info: Template folder has @article folder. {tpl}/pages/@article",
                             "Info: Template folder has @images file. media",
                             "Info: Template folder has @attachments file. files", "Info: @article file(s) found.",
                             "Info: @toc file(s) found."},
                            {{"index.html", "home"},
                             {"10.html", "contents"},
                             {"11.html", "contents"},
                             {"media/", ""},
                             {"files/", ""},
                             {"pages/", ""},
                             {"pages/@articles/", ""},
                             {"pages/@articles/keep.txt", "keep"},
                             {"pages/1000/", ""},
                             {"pages/1000/1000.html", "<p>Intro</p>"},
                             {"pages/1000/img/", ""},
                             {"pages/1000/img/logo.txt", "logo"},
                             {"pages/1001/", ""},
                             {"pages/1001/1001.html", "<p>Setup</p>"},
                             {"pages/1001/img/", ""},
                             {"pages/1001/img/logo.txt", "logo"},
                             {"pages/1100/", ""},
                             {"pages/1100/1100.html", "<p>Trick</p>"},
                             {"pages/1100/img/", ""},
                             {"pages/1100/img/logo.txt", "logo"}}},
        // The copy is named after the article alone.
        article_folder_case{"NameWithFurtherWords",
                            {{"@article.html", "{{title}}"},
                             {"pages/Copy of @article/note.txt", "note"},
                             {"pages/Copy of @article/@attachments", ""}},
                            {"Info: Template folder has @article folder. {tpl}/pages/Copy of @article",
                             "Info: No @images file found.",
                             "Info: Template folder has @attachments file. pages/Copy of @article",
                             "Info: @article file(s) found.", "Warn: No @toc file found."},
                            {{"1000.html", "Intro"},
                             {"1001.html", "Setup"},
                             {"1100.html", "Trick"},
                             {"pages/", ""},
                             {"pages/1000/", ""},
                             {"pages/1000/note.txt", "note"},
                             {"pages/1001/", ""},
                             {"pages/1001/note.txt", "note"},
                             {"pages/1100/", ""},
                             {"pages/1100/note.txt", "note"}}}),
    [](const ::testing::TestParamInfo<article_folder_case>& info) { return info.param.name; });

// --- A failed clean-up ---


// A plain HTTP listener on 127.0.0.1 that, on its first request, runs `on_request` while the
// exporter waits for the answer, then answers 404.
struct pausing_listener {
    int fd = -1;
    // Known only once the socket is bound; the test builds the image address from it.
    int port = 0;
    std::thread worker;
    // Written by the worker and read by the test's thread, hence atomic. It stays false when no
    // client connects.
    std::atomic<bool> served{false};

    // The socket is listening when the constructor returns. A client may connect at once, and the
    // system holds the connection until the worker accepts it.
    explicit pausing_listener(std::function<void()> on_request) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero in this zeroed address, which asks the system for any free one. Test
        // runs side by side therefore do not compete for a fixed port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The calls depend on each other and run from left to right, stopping at the first
        // failure. getsockname comes last because it writes the chosen port back into the address.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port = ntohs(address.sin_port);
        // on_request is copied into the thread, since the parameter is gone once the constructor
        // returns. The thread also keeps a pointer to this object, which must therefore stay in
        // place until the join.
        worker = std::thread([this, on_request] {
            pollfd p{fd, POLLIN, 0};
            // The wait ends after 60 seconds. If the exporter never connects, the worker returns
            // and the join in the destructor does not hang.
            if (::poll(&p, 1, 60000) <= 0) return;
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buffer[1024];
            // Reads up to the blank line that ends the request's headers, which may arrive in
            // several pieces. A timeout, an error or a closed connection ends the loop as well,
            // and the callback still runs after that.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd c{client, POLLIN, 0};
                if (::poll(&c, 1, 30000) <= 0) break;
                ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // Nothing has been sent yet, so the exporter is still waiting for its download while
            // the callback changes the disk. Answering first would let clean-up start before the
            // folder is locked.
            on_request();
            served = true;
            std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(client, answer.data(), answer.size());
            ::close(client);
        });
    }
    ~pausing_listener() {
        // Destroying a thread that has not been joined ends the program. The join also comes
        // before the close because the worker uses the socket.
        if (worker.joinable()) worker.join();
        if (fd >= 0) ::close(fd);
    }
};

// Makes one deletion fail in the middle of a run: the download of an image is held open while a
// folder of the half-built site is made immutable. Clean-up then cannot remove the marker inside,
// and the run has to report that and go on to site 2.
TEST_F(LayoutE2e, FailedCleanUpIsReportedAndTheRunGoesOn) {
    // Wine deletes a file when its last handle closes and cannot report a failure then: the
    // Windows exporter is told that the locked file went. (The unit tests lock a file the
    // Windows way instead.)
    if (ts::windows_exporter) GTEST_SKIP() << "wine does not report a deletion that fails";
    // Tries the flag on a folder of its own, so a system that does not allow it is noticed before
    // anything is set up. The flag is taken off again because an immutable folder cannot be
    // deleted.
    std::string probe = ts::make_temp_dir();
    if (!set_immutable(probe, true)) GTEST_SKIP() << "cannot make a folder immutable here (needs root on ext4)";
    set_immutable(probe, false);

    // The @attachments marker lies in a folder of its own. An immutable folder does not let its
    // entries be removed, so locking that folder is enough to keep the marker.
    ts::write_files(root, {{"tpl/@article.html", "{{title}}"},
                           {"tpl/locked/@attachments", ""},
                           {"tpl/parts/@article/note.txt", "note"}});
    std::atomic<bool> locked_now{false};
    // While the exporter waits for the download of site 1's first article, its copy of the folder
    // holding the attachment marker becomes undeletable. The site is being built in a hidden
    // folder of the output folder then.
    std::string building;
    // Declared after locked_now and building, so it is destroyed before them and its worker has
    // ended while both still exist.
    pausing_listener listener([&] {
        for (const auto& entry : fs::directory_iterator(out))
            if (entry.path().filename().string().rfind(".folvane-site-", 0) == 0) building = entry.path().string();
        // Stays false if no building folder was found or the flag could not be set, and the
        // assertion after the run then fails.
        locked_now = !building.empty() && set_immutable(building + "/locked", true);
    });
    // Takes the flag off on every way out of the test, a failed assertion included, so that the
    // folder can be deleted. It uses the path below out/1, because that is where the finished site
    // stands after the run, with the locked folder in it.
    struct unlock_at_end {
        std::string folder;
        ~unlock_at_end() { set_immutable(folder, false); }
    } unlock{out + "/1/locked"};
    std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/pic.png";
    // Gives Intro a single Image block whose address is the listener's, so that download reaches
    // the listener and not the fake service.
    ts::load_service(layout_account(R"([{"type": "Image", "url": ")" + url + R"("}])"));

    // Once only: the listener serves one request, and the locked folder cannot be put back for a
    // second run.
    ts::run_options once;
    once.double_run = false;
    std::vector<std::string> args = ts::sample_credentials;
    // "-m 10" limits the walk to manual Guide. Tips is passed over, and site 2, which has no
    // manual 10, is announced without any manual or article below it.
    args.insert(args.end(), {"-t", tpl, "-o", out, "-m", "10"});
    ts::run_result result = ts::run_exporter(args, home, once);

    // Without these two the comparisons below would say nothing about a failed clean-up: the
    // download must have reached the listener, and the folder must have been locked while it
    // waited.
    ASSERT_TRUE(listener.served);
    ASSERT_TRUE(locked_now);
    // Neither the failed download nor the failed clean-up changes the exit status; both are only
    // reported in the output.
    EXPECT_EQ(result.status, 0);
    // The 404 is reported under Intro, and Setup follows as usual. The clean-up message comes
    // after the last article of site 1 and before site 2, so clean-up runs site by site.
    EXPECT_EQ(result.out,
              ts::text_of(concat(
                  {{"Info: Template folder has @article folder. " + ts::printed_path(tpl, "parts/@article"),
                    "Info: No @images file found.", "Info: Template folder has @attachments file. locked",
                    "Info: @article file(s) found.", "Warn: No @toc file found.", "> Pulling sites", sites_line,
                    ">> Processing site: Docs", ">>> Processing manual: Guide", ">>>> Processing chapter: Start",
                    ">>>>> Processing article: Intro", ">>>>>> Processing Image: " + url,
                    "Warn: Download failed (404): " + url, ">>>>> Processing article: Setup",
                    "We had trouble deleting the copied template files.  You can ignore any extra files.",
                    ">> Processing site: Extra"}})));
    // Site 1 keeps what the remaining steps would have deleted; site 2 is cleaned as usual.
    EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""},
                                        {"1/.folvane-export", ""},
                                        {"1/1000.html", "Intro"},
                                        {"1/1001.html", "Setup"},
                                        {"1/locked/", ""},
                                        {"1/locked/@attachments", ""},
                                        {"1/parts/", ""},
                                        {"1/parts/@article/", ""},
                                        {"1/parts/@article/note.txt", "note"},
                                        {"1/parts/1000/", ""},
                                        {"1/parts/1000/note.txt", "note"},
                                        {"1/parts/1000/images/", ""},
                                        {"1/parts/1001/", ""},
                                        {"1/parts/1001/note.txt", "note"},
                                        {"2/", ""},
                                        {"2/.folvane-export", ""},
                                        {"2/locked/", ""},
                                        {"2/parts/", ""}}));
}

}  // namespace
