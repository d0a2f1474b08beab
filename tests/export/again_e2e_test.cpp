// Exporting again over an earlier export, end to end: only what changed is written, a run that
// stops keeps the earlier template-mode site as it was, and what a killed run leaves is removed by
// the next one, but never while its export is still going.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/sample_account.h"

namespace ts = folvane::testing_support;
namespace fs = std::filesystem;

namespace {

using tree = std::map<std::string, std::string>;

const std::string F = ts::files_origin;

struct article {
    std::string id;
    std::string title;
    std::string body;
    std::string blocks = "[]";  // JSON
};

// Site 1 with one manual and chapter holding the articles, and site 2 with one article; `more` is
// JSON after a comma (served files, raw answers).
std::string account(const std::vector<article>& articles, const std::string& site_title = "Docs",
                    const article& second = {"2000", "Memo", "<p>memo</p>"}, const std::string& more = "") {
    auto listed = [](const article& a) {
        return R"({"id": )" + a.id + R"(, "title": ")" + a.title + R"(", "html_body": ")" + a.body +
               R"(", "content_blocks": )" + a.blocks + "}";
    };
    std::string first_site;
    for (const article& a : articles) first_site += (first_site.empty() ? "" : ", ") + listed(a);
    return R"({"account": "acme", "user": "ardlow", "password": "trombacule", "sites": [
      {"id": 1, "title": ")" + site_title + R"(", "manuals": [{"id": 10, "title": "Guide", "chapters": [
        {"id": 100, "title": "Start", "articles": [)" + first_site + R"(]}]}]},
      {"id": 2, "title": "Intern", "manuals": [{"id": 20, "title": "Notes", "chapters": [
        {"id": 200, "title": "All", "articles": [)" + listed(second) + "]}]}]}]" + more + "}";
}

std::string image(const std::string& name) {
    return R"([{"type": "ImageContent", "url": ")" + F + "/" + name + R"("}])";
}

const std::string logo_served = R"(, "files": {"/logo.png": {"body": "LOGO"}})";

const std::vector<article> first_articles = {
    {"1000", "Intro", "<p>intro</p>", image("logo.png")},
    {"1001", "Setup", "<p>setup</p>"},
    {"1002", "Old", "<p>old</p>"},
};
// 1001 edited, 1002 deleted, 1003 added.
const std::vector<article> changed_articles = {
    {"1000", "Intro", "<p>intro</p>", image("logo.png")},
    {"1001", "Setup", "<p>setup, edited</p>"},
    {"1003", "New", "<p>new</p>"},
};

// Which file each regular file is, and when it was last written.
struct stamp {
    ino_t inode;
    long long modified_ns;
    bool operator==(const stamp&) const = default;
};

std::map<std::string, stamp> stamps(const std::string& root) {
    std::map<std::string, stamp> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        found[fs::relative(entry.path(), root).string()] = {
            info.st_ino, static_cast<long long>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    }
    return found;
}

// The paths whose file was written, added or removed between two stamps.
std::set<std::string> touched(const std::map<std::string, stamp>& before, const std::map<std::string, stamp>& after) {
    std::set<std::string> found;
    for (const auto& [path, was] : before) {
        auto now = after.find(path);
        if (now == after.end() || !(now->second == was)) found.insert(path);
    }
    for (const auto& [path, now] : after)
        if (before.count(path) == 0) found.insert(path);
    return found;
}

// Every entry whose name begins with ".folvane-", the marker aside.
std::vector<std::string> leftovers(const std::string& root) {
    std::vector<std::string> found;
    std::error_code error;
    if (!fs::is_directory(root, error)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(".folvane-", 0) == 0 && name != ".folvane-export") found.push_back(entry.path().string());
    }
    return found;
}

// "N pages and M files unchanged" of the summary line, and the pages and files it counts.
struct unchanged_counts {
    long pages = -1, unchanged_pages = -1, files = -1, unchanged_files = -1;
};
unchanged_counts counts_of(const std::string& err) {
    std::smatch found;
    std::regex line(": ([0-9]+) pages?, ([0-9]+) files? \\([^)]*\\), ([0-9]+) pages? and ([0-9]+) files? unchanged");
    unchanged_counts counts;
    if (std::regex_search(err, found, line)) {
        counts.pages = std::stol(found[1]);
        counts.files = std::stol(found[2]);
        counts.unchanged_pages = std::stol(found[3]);
        counts.unchanged_files = std::stol(found[4]);
    }
    return counts;
}

enum class mode { plain, templated, article_folder };

struct AgainE2e : ::testing::Test {
    std::string root = ts::make_temp_dir();
    std::string out = root + "/out";
    std::string tpl = root + "/tpl";

    void write_template(mode kind, const std::string& css = "body {}") {
        fs::remove_all(tpl);
        if (kind == mode::plain) return;
        std::string page = "<h1>{{title}}</h1>{{html}}";
        std::string toc = "<h1>{{title}}</h1>{{chapter}}{{article}}<a href=\"{{link}}\">{{title}}</a>\n{{article}}{{chapter}}";
        if (kind == mode::templated)
            ts::write_files(tpl, {{"@article.html", page}, {"@toc.html", toc}, {"style/site.css", css}});
        else
            ts::write_files(tpl, {{"@article/@article.html", page},
                                  {"@article/note.txt", "note"},
                                  {"@toc.html", toc},
                                  {"style/site.css", css}});
    }

    std::vector<std::string> args(mode kind, std::vector<std::string> extra = {}, const std::string& into = "") const {
        std::vector<std::string> all = ts::sample_credentials;
        all.insert(all.end(), {"-o", into.empty() ? out : into});
        if (kind != mode::plain) all.insert(all.end(), {"-t", tpl});
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // A fresh export of what the service serves now, into a folder of its own.
    tree fresh_export(mode kind, const std::vector<std::string>& extra = {}) {
        std::string fresh = ts::make_temp_dir();
        ts::run_options once;
        once.double_run = false;
        ts::run_result result = ts::run_exporter(args(kind, extra, fresh), root, once);
        EXPECT_EQ(result.status, 0) << result.out;
        return ts::read_tree(fresh);
    }
};

struct mode_case {
    std::string name;
    mode kind;
};
void PrintTo(const mode_case& c, std::ostream* os) { *os << c.name; }

const auto all_modes = ::testing::Values(mode_case{"Plain", mode::plain}, mode_case{"Template", mode::templated},
                                         mode_case{"ArticleFolder", mode::article_folder});
const auto name_of_mode = [](const ::testing::TestParamInfo<mode_case>& info) { return info.param.name; };

// --- the same export again ---

struct SameExportAgain : AgainE2e, ::testing::WithParamInterface<mode_case> {};

TEST_P(SameExportAgain, WritesNothing) {
    mode kind = GetParam().kind;
    write_template(kind);
    // Plain mode's downloads are fetched in full each time; its pages are what is compared here.
    std::vector<article> articles = first_articles;
    if (kind == mode::plain) articles[0].blocks = "[]";
    ts::load_service(account(articles, "Docs", {"2000", "Memo", "<p>memo</p>"}, logo_served));
    ts::run_result first = ts::run_exporter(args(kind), root);
    ASSERT_EQ(first.status, 0) << first.out;
    tree written = ts::read_tree(out);
    std::map<std::string, stamp> before = stamps(out);

    // One run at each -j, each checked against the first: the harness's double run would put the
    // files back between its runs, as new files.
    for (const char* jobs : {"8", "1"}) {
        ts::run_result again = ts::run_exporter(args(kind, {"-j", jobs}), root);
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_EQ(again.out, first.out);
        EXPECT_EQ(ts::read_tree(out), written);
        EXPECT_EQ(touched(before, stamps(out)), std::set<std::string>{}) << "-j " << jobs;
        EXPECT_EQ(leftovers(root), std::vector<std::string>{});
        unchanged_counts counts = counts_of(again.err);
        EXPECT_GT(counts.pages, 0) << again.err;
        EXPECT_EQ(counts.unchanged_pages, counts.pages) << again.err;
        if (kind != mode::plain) {
            EXPECT_EQ(counts.unchanged_files, counts.files) << again.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(E2e, SameExportAgain, all_modes, name_of_mode);

// --- changes between the runs ---

struct ChangedAccount : AgainE2e, ::testing::WithParamInterface<mode_case> {};

TEST_P(ChangedAccount, WritesExactlyWhatChanged) {
    mode kind = GetParam().kind;
    write_template(kind);
    std::vector<article> before_articles = first_articles;
    std::vector<article> after_articles = changed_articles;
    if (kind == mode::plain) before_articles[0].blocks = after_articles[0].blocks = "[]";
    ts::load_service(account(before_articles, "Docs", {"2000", "Memo", "<p>memo</p>"}, logo_served));
    ASSERT_EQ(ts::run_exporter(args(kind), root).status, 0);
    std::map<std::string, stamp> before = stamps(out);

    write_template(kind, "body { color: black }");
    ts::load_service(account(after_articles, "Docs", {"2000", "Memo", "<p>memo</p>"}, logo_served));
    // Run once: the harness's double run would put the files back between its runs, as new files.
    ts::run_result again = ts::run_exporter(args(kind, {"-j", "8"}), root);

    ASSERT_EQ(again.status, 0) << again.out;
    tree expected = fresh_export(kind);
    std::set<std::string> changed;
    if (kind == mode::plain) {
        // Plain mode keeps the pages of deleted articles.
        expected["1/1002.html"] = "<p>old</p>";
        changed = {"1/1001.html", "1/1003.html"};
    } else if (kind == mode::templated) {
        changed = {"1/1001.html", "1/1002.html", "1/1003.html", "1/10.html", "1/style/site.css", "2/style/site.css"};
    } else {
        changed = {"1/1001/1001.html", "1/1002/1002.html", "1/1002/note.txt", "1/1003/1003.html",
                   "1/1003/note.txt",  "1/10.html",        "1/style/site.css", "2/style/site.css"};
    }
    EXPECT_EQ(ts::read_tree(out), expected);
    EXPECT_EQ(touched(before, stamps(out)), changed);
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
}

TEST_P(ChangedAccount, SiteRenamedGoesToItsNewFolderAndLeavesTheOldOne) {
    mode kind = GetParam().kind;
    write_template(kind);
    ts::load_service(account(first_articles, "Docs", {"2000", "Memo", "<p>memo</p>"}, logo_served));
    ASSERT_EQ(ts::run_exporter(args(kind, {"-i", "title"}), root).status, 0);
    tree old_site = ts::read_tree(out + "/Docs");
    std::map<std::string, stamp> before = stamps(out + "/Docs");

    ts::load_service(account(first_articles, "Manuals", {"2000", "Memo", "<p>memo</p>"}, logo_served));
    ts::run_result again = ts::run_exporter(args(kind, {"-i", "title", "-j", "8"}), root);

    ASSERT_EQ(again.status, 0) << again.out;
    tree fresh = fresh_export(kind, {"-i", "title"});
    tree now = ts::read_tree(out);
    // The folder of a site that the account no longer lists is not this run's to delete.
    for (const auto& [path, bytes] : old_site) now.erase("Docs/" + path);
    now.erase("Docs/");
    EXPECT_EQ(now, fresh);
    EXPECT_EQ(ts::read_tree(out + "/Docs"), old_site);
    EXPECT_EQ(touched(before, stamps(out + "/Docs")), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(E2e, ChangedAccount, all_modes, name_of_mode);

// --- a second run that stops ---

struct stop_case {
    std::string name;
    std::string served;       // JSON after a comma: what the service does differently for site 2
    std::string blocks;       // of article 2000
    bool blocked_download;    // the template puts a folder where article 2000's download goes
    int signal_number;        // sent once the download of article 2000 has begun (0: none)
    int status;
    std::string last_line;    // what the run ends with ("" : not compared), $PATH for the blocked download
};
void PrintTo(const stop_case& c, std::ostream* os) { *os << c.name; }

// The reason for a file whose place is taken by a folder: Windows refuses to replace a folder.
const std::string folder_in_the_way = ts::windows_exporter ? "Permission denied" : "Is a directory";

const std::string edited_setup = "<h1>Setup</h1><p>setup, edited</p>";

std::string contents_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

template <typename Condition>
bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct StoppedSecondRun : AgainE2e, ::testing::WithParamInterface<stop_case> {};

TEST_P(StoppedSecondRun, LeavesTheEarlierSiteAsItWas) {
    const stop_case& c = GetParam();
    if (c.signal_number != 0) {
        SKIP_UNLESS_POSIX_EXPORTER("signals");
    }
    write_template(mode::article_folder);
    ts::load_service(account(first_articles, "Docs", {"2000", "Memo", "<p>memo</p>"}, logo_served));
    ASSERT_EQ(ts::run_exporter(args(mode::article_folder), root).status, 0);
    tree earlier = ts::read_tree(out + "/2");
    std::map<std::string, stamp> before = stamps(out + "/2");

    if (c.blocked_download) ts::write_files(tpl, {{"@article/images/blocked.png/keep", "keep"}});
    ts::load_service(account(changed_articles, "Docs", {"2000", "Memo", "<p>memo, edited</p>", c.blocks},
                             R"(, "files": {"/logo.png": {"body": "LOGO"}, "/blocked.png": {"body": "B"},
                                            "/slow.png": {"body_parts": [["x", 3000000]], "trickle_ms": 20}})" +
                                 c.served));
    // Each -j on its own: the earlier site must be exactly the same files after each.
    for (const char* jobs : {"8", "1"}) {
        ts::run_result stopped;
        if (c.signal_number == 0) {
            stopped = ts::run_exporter(args(mode::article_folder, {"-j", jobs}), root);
        } else {
            ts::exporter_process exporter = ts::start_exporter(args(mode::article_folder, {"-j", jobs}), root);
            // Once site 1 is in place and the download of site 2 is under way.
            ASSERT_TRUE(ts::shared_service().wait_for_request("^/slow\\.png$"));
            ASSERT_TRUE(eventually([&] { return contents_of(out + "/1/1001/1001.html") == edited_setup; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ts::send_signal(exporter, c.signal_number);
            stopped = ts::wait_for_end(exporter, std::chrono::seconds(30));
        }
        EXPECT_EQ(stopped.status, c.status) << stopped.out << stopped.err;
        std::string last = c.last_line;
        if (auto at = last.find("$PATH"); at != std::string::npos)
            last.replace(at, 5, ts::printed_path(out, "2/2000/images/blocked.png") + " (" + folder_in_the_way + ")");
        if (!last.empty()) {
            std::vector<std::string> lines = ts::lines_of(stopped.out);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), last);
        }
        EXPECT_EQ(ts::read_tree(out + "/2"), earlier) << "-j " << jobs;
        EXPECT_EQ(touched(before, stamps(out + "/2")), std::set<std::string>{}) << "-j " << jobs;
        // The site finished before the stop stays finished.
        EXPECT_EQ(ts::read_tree(out)["1/1001/1001.html"], edited_setup);
        EXPECT_EQ(leftovers(root), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2e, StoppedSecondRun,
    ::testing::Values(
        stop_case{"FailedRequest", R"(, "raw": {"sites/2/articles/2000": {"status": 500, "body": "{}"}})", "[]", false,
                  0, 2, "Error connecting to server (500)"},
        stop_case{"UnusableAnswer", R"(, "raw": {"sites/2/articles/2000": {"status": 200, "body": "[]"}})", "[]",
                  false, 0, 2, ""},
        stop_case{"WriteFailure", "", image("blocked.png"), true, 0, 1,
                  "Error: Could not write the file: $PATH"},
        stop_case{"Signal", "", image("slow.png"), false, SIGTERM, 128 + SIGTERM, ""}),
    [](const ::testing::TestParamInfo<stop_case>& info) { return info.param.name; });

// --- a killed run, and a run that is still going ---

struct KilledRun : AgainE2e, ::testing::WithParamInterface<mode_case> {};

TEST_P(KilledRun, LeavesWhatTheNextRunRemoves) {
    SKIP_UNLESS_POSIX_EXPORTER("signals");
    mode kind = GetParam().kind;
    write_template(kind);
    std::vector<article> articles = changed_articles;
    articles[1].blocks = image("slow.png");
    ts::fake_service& service = ts::load_service(account(
        articles, "Docs", {"2000", "Memo", "<p>memo</p>"},
        R"(, "files": {"/logo.png": {"body": "LOGO"}, "/slow.png": {"body_parts": [["x", 3000000]], "trickle_ms": 20}})"));
    ts::exporter_process exporter = ts::start_exporter(args(kind, {"-j", "8"}), root);
    ASSERT_TRUE(service.wait_for_request("^/slow\\.png$"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ts::send_signal(exporter, SIGKILL);
    ts::wait_for_end(exporter, std::chrono::seconds(30));
    EXPECT_NE(leftovers(root), std::vector<std::string>{});

    ts::load_service(account(articles, "Docs", {"2000", "Memo", "<p>memo</p>"},
                             R"(, "files": {"/logo.png": {"body": "LOGO"}, "/slow.png": {"body": "SLOW"}})"));
    ts::run_result next = ts::run_exporter(args(kind), root);

    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(ts::read_tree(out), fresh_export(kind));
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(E2e, KilledRun,
                         ::testing::Values(mode_case{"Plain", mode::plain},
                                           mode_case{"ArticleFolder", mode::article_folder}),
                         name_of_mode);

TEST_F(AgainE2e, ExportStillGoingKeepsItsFilesWhileAnotherRunsBeside) {
    SKIP_UNLESS_POSIX_EXPORTER("signals");
    write_template(mode::article_folder);
    std::vector<article> articles = changed_articles;
    articles[1].blocks = image("slow.png");
    ts::fake_service& service = ts::load_service(account(
        articles, "Docs", {"2000", "Memo", "<p>memo</p>"},
        R"(, "files": {"/logo.png": {"body": "LOGO"}, "/slow.png": {"body_parts": [["x", 3000000]], "trickle_ms": 20}})"));
    ts::exporter_process going = ts::start_exporter(args(mode::article_folder, {"-s", "1"}), root);
    ASSERT_TRUE(service.wait_for_request("^/slow\\.png$"));
    // Its lock and the site it is building (its temporary files come and go as it writes).
    std::vector<std::string> hidden;
    for (const std::string& path : leftovers(root)) {
        std::string name = fs::path(path).filename().string();
        if (fs::path(path).parent_path() == fs::path(out) &&
            (name.rfind(".folvane-site-", 0) == 0 || name.rfind(".folvane-run-", 0) == 0))
            hidden.push_back(path);
    }
    ASSERT_EQ(hidden.size(), 2u);

    ts::run_options once;
    // The harness's double run would put the scratch folders back under the running export.
    once.double_run = false;
    ts::run_result beside = ts::run_exporter(args(mode::article_folder, {"-s", "2"}), root, once);

    EXPECT_EQ(beside.status, 0) << beside.out;
    for (const std::string& path : hidden) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(out + "/1"));
    ts::send_signal(going, SIGTERM);
    EXPECT_EQ(ts::wait_for_end(going, std::chrono::seconds(30)).status, 128 + SIGTERM);
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(out + "/2/2000/2000.html"));
    EXPECT_FALSE(fs::exists(out + "/1"));
}

}  // namespace
