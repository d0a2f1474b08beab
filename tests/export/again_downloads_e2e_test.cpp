// Exporting again over an earlier export: downloads asked for conditionally from the marker's
// records, end to end against the fake service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace ts = folvane::testing_support;
namespace fs = std::filesystem;

namespace {

using tree = std::map<std::string, std::string>;

// Spliced into the JSON below by closing and reopening the raw strings, so each URL follows the
// origin that the harness serves files from.
const std::string F = ts::files_origin;

// One site (1), one manual (10), one chapter (100), articles 1000 (two images, an attachment) and
// 1001 (one image); `files` the served files, `more` further account members (",\"x\": ...").
std::string account(const std::string& files, const std::string& more = "") {
    // a.png is named twice, in the HTML and in a content block, so the five mentions make four
    // distinct downloads. `more` is appended straight after the files object, which is why it has
    // to start with a comma.
    return ts::one_chapter_account(R"(
          {"id": 1000, "title": "A", "html_body": "<img src=\")" + F + R"(/i/a.png\">",
           "content_blocks": [{"type": "ImageContent", "url": ")" + F + R"(/i/a.png"},
                              {"type": "ImageContent", "url": ")" + F + R"(/i/b.png?v=2"},
                              {"type": "AttachmentContent", "url": ")" + F + R"(/d/guide.pdf"}]},
          {"id": 1001, "title": "B", "html_body": "<p>b</p>",
           "content_blocks": [{"type": "ImageContent", "url": ")" + F + R"(/i/c.png"}]})",
                                   files + more);
}

// The keys are request targets, query included: b.png is served only as "/i/b.png?v=2". The tests
// compare these same strings with the logged paths.
const std::string files_v1 = R"({"/i/a.png": {"body": "AAAA"}, "/i/b.png?v=2": {"body": "BBBBBB"},
    "/d/guide.pdf": {"body": "PDF one"}, "/i/c.png": {"body": "CC"}})";

// Tells the two kinds of request apart by host alone, so a request to any host but the API's
// counts as a download.
bool is_download(const ts::logged_request& request) { return request.host != ts::api_host; }

// Returns copies in the order of the log, so the result stays valid when the service is loaded
// again.
std::vector<ts::logged_request> downloads(const ts::fake_service& service) {
    std::vector<ts::logged_request> found;
    for (const ts::logged_request& request : service.requests())
        if (is_download(request)) found.push_back(request);
    return found;
}

// Path -> modification time in ns of every file below root (the double run puts files back as new
// files with their times, so inodes tell nothing here).
std::map<std::string, long long> stamps(const std::string& root) {
    // Whole seconds are scaled to nanoseconds before the remainder is added: 2 s and 5 ns become
    // 2000000005. That way a rewrite within the same second still shows, where the file system
    // keeps such fine times.
    std::map<std::string, long long> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        found[fs::relative(entry.path(), root).generic_string()] =
            static_cast<long long>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    }
    return found;
}

// A file that cannot be opened reads as "", with no error. The wait loop in the kill test needs
// this, since it polls the marker before it may exist.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
// the file closed before the caller starts the exporter.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Mode {
    const char* name;
    std::map<std::string, std::string> template_files;  // none: plain mode
    std::string site;                                    // the site folder's path below the output folder
    std::string image_a;                                 // where a.png lands, below the site folder
};

const Mode plain{"plain", {}, "1", "images/a.png"};
const Mode templated{"template", {{"@article.html", "{{html}}"}}, "1", "images/a.png"};
// The @article folder becomes one folder per article, named by its ID, so a.png of article 1000
// lands below pages/1000 and not in an images folder shared by the site.
const Mode article_folder{"article folder", {{"pages/@article/@article.html", "{{html}}"}}, "1", "pages/1000/images/a.png"};

struct AgainDownloadsE2e : ::testing::Test {
    std::string root = ts::make_temp_dir();
    std::string out = root + "/out";
    std::string templ = root + "/template";

    // An empty `output` means the fixture's own folder; the tests pass another one to make a fresh
    // export for comparison. The template is written before every templated run, and plain mode
    // passes no -t at all.
    ts::run_result run(const Mode& mode, const ts::run_options& options = {}, std::string output = "") {
        std::vector<std::string> args = {"-n", "acme", "-u", "ardlow", "-p", "trombacule",
                                         "-o", output.empty() ? out : output};
        if (!mode.template_files.empty()) {
            ts::write_files(templ, mode.template_files);
            args.insert(args.end(), {"-t", templ});
        }
        return ts::run_exporter(args, root, options);
    }
    // Covers the default output folder only; a run into another folder needs its path built by
    // hand.
    std::string site(const Mode& mode) { return out + "/" + mode.site; }
};

TEST_F(AgainDownloadsE2e, TheSameExportTwiceReceivesNoDownloadBodyTheSecondTime) {
    for (const Mode& mode : {plain, templated, article_folder}) {
        SCOPED_TRACE(mode.name);
        // Each mode has to start without a marker, or the first run would already send conditions.
        fs::remove_all(out);
        ts::fake_service& service = ts::load_service(account(files_v1));
        ts::run_result first = run(mode);
        ASSERT_EQ(first.status, 0) << first.out << first.err;
        for (const ts::logged_request& request : downloads(service)) {
            EXPECT_FALSE(request.if_none_match) << request.path;
            EXPECT_FALSE(request.if_modified_since) << request.path;
        }
        tree before = ts::read_tree(out);
        auto stamped = stamps(out);

        // Loading the account again also starts a new request log. Without that the count of four
        // below would include the first run's requests.
        ts::load_service(account(files_v1));
        ts::run_result second = run(mode);
        ASSERT_EQ(second.status, 0) << second.out << second.err;
        EXPECT_EQ(second.out, first.out);
        std::vector<ts::logged_request> asked = downloads(service);
        EXPECT_EQ(asked.size(), 4u);
        for (const ts::logged_request& request : asked) {
            EXPECT_EQ(request.status, 304) << request.path;
            EXPECT_TRUE(request.if_none_match) << request.path;
            // The exact date rules out a condition made from the clock at the time of the run.
            EXPECT_EQ(request.if_modified_since, "Wed, 01 Jan 2025 00:00:00 GMT") << request.path;
        }
        EXPECT_EQ(ts::read_tree(out), before);
        // Each download is still the same file, untouched.
        auto again = stamps(out);
        // Equal trees would not reveal a file rewritten with the same bytes, but its time does.
        // Pages are left out of this check. A download that has vanished gives 0 from operator[]
        // and so fails too.
        for (const auto& [path, stamp] : stamped) {
            if (path.find("images/") != std::string::npos || path.find("attachments/") != std::string::npos) {
                EXPECT_EQ(again[path], stamp) << path;
            }
        }
        // The count is looked for on stderr, as stdout has to be identical in both runs.
        EXPECT_NE(second.err.find("4 files unchanged"), std::string::npos) << second.err;
    }
}

TEST_F(AgainDownloadsE2e, OnlyWhatChangedIsFetchedAndTheTreeIsAFreshExports) {
    for (const Mode& mode : {plain, article_folder}) {
        SCOPED_TRACE(mode.name);
        fs::remove_all(out);
        ts::load_service(account(files_v1));
        ASSERT_EQ(run(mode).status, 0);
        // One download changed at the server; one file edited by hand (another size), one touched
        // (another modification time): the two are asked for in full.
        write_file(site(mode) + "/" + mode.image_a, "edited");
        // This compares pointers, not text. It holds because the loop's modes are copies of the
        // constants and share their `name` pointer; a Mode built separately with the same text
        // might not compare equal.
        std::string attachment = site(mode) + "/" + (mode.name == plain.name ? "attachments" : "pages/1000/attachments") +
                                 "/guide.pdf";
        struct stat info {};
        ASSERT_EQ(::stat(attachment.c_str(), &info), 0);
        // The fields are access time, then modification time. Moving the latter back by 60 seconds
        // leaves size and bytes as they were, so the time is the only sign of a change.
        struct utimbuf times {info.st_atime, info.st_mtime - 60};
        ::utime(attachment.c_str(), &times);
        std::string changed = R"({"/i/a.png": {"body": "AAAA"}, "/i/b.png?v=2": {"body": "NEW B"},
            "/d/guide.pdf": {"body": "PDF one"}, "/i/c.png": {"body": "CC"}})";
        ts::fake_service& service = ts::load_service(account(changed));
        ts::run_result second = run(mode);
        ASSERT_EQ(second.status, 0) << second.out << second.err;
        // Keyed by path, so a repeated request would overwrite the earlier one instead of showing
        // up. A request logged without a status appears as "0".
        std::map<std::string, std::string> asked;
        for (const ts::logged_request& request : downloads(service))
            asked[request.path] = std::to_string(request.status.value_or(0)) + (request.if_none_match ? " if" : "");
        // a.png and guide.pdf no longer match their records, so they are asked for without a
        // condition. b.png is intact here but new at the server: the condition is sent and the
        // answer is still 200. Only c.png gets 304.
        EXPECT_EQ(asked, (std::map<std::string, std::string>{
                             {"/i/a.png", "200"}, {"/i/b.png?v=2", "200 if"}, {"/d/guide.pdf", "200"}, {"/i/c.png", "304 if"}}));

        std::string fresh = root + "/fresh";
        // The previous mode exported into this folder too, and its leftovers would spoil the
        // comparison.
        fs::remove_all(fresh);
        ts::load_service(account(changed));
        ASSERT_EQ(run(mode, {}, fresh).status, 0);
        EXPECT_EQ(ts::read_tree(out), ts::read_tree(fresh));
    }
}

TEST_F(AgainDownloadsE2e, AMarkerThatCannotBeUsedCountsAsHoldingNothing) {
    struct row {
        const char* what;
        std::string marker;
    };
    // 3 << 20 is 3145728 bytes. The huge marker holds two such lines after a valid header, the
    // last without a line break.
    std::string huge_line(std::size_t{3} << 20, 'x');
    const row rows[] = {
        {"empty", ""},
        {"malformed", "{\"account\":\"acme\",\"records\":1}\n{\"url\": [\nnot json at all\n\x01\xff\n"},
        {"huge", "{\"account\":\"acme\",\"records\":1}\n" + huge_line + "\n" + huge_line},
        {"another account's", ""},  // filled in below from the real marker
    };
    for (const Mode& mode : {plain, templated}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(mode.name) + ", " + r.what + " marker");
            fs::remove_all(out);
            ts::load_service(account(files_v1));
            ASSERT_EQ(run(mode).status, 0);
            std::string marker_path = site(mode) + "/.folvane-export";
            std::string marker = r.marker;
            if (std::string(r.what) == "another account's") {
                marker = read_file(marker_path);
                ASSERT_EQ(marker.rfind("{\"account\":\"acme\"", 0), 0u) << marker;
                // In {"account":"acme" the name takes up offsets 12 to 15, which the assertion
                // above guards. The replacement is as long as the original and every record stays
                // intact, so only the account can make the marker unusable.
                marker.replace(12, 4, "emca");
            }
            write_file(marker_path, marker);
            // Taken after the marker was overwritten, yet the second run writes it anew. The trees
            // can be equal only because read_tree lists the marker without its content.
            tree before = ts::read_tree(out);

            ts::fake_service& service = ts::load_service(account(files_v1));
            ts::run_result second = run(mode);
            ASSERT_EQ(second.status, 0) << second.out << second.err;
            for (const ts::logged_request& request : downloads(service)) {
                EXPECT_FALSE(request.if_none_match) << request.path;
                EXPECT_EQ(request.status, 200) << request.path;
            }
            EXPECT_EQ(ts::read_tree(out), before);
            // Made whole again: the next run asks conditionally.
            ts::load_service(account(files_v1));
            ASSERT_EQ(run(mode).status, 0);
            // `service` was obtained before the last reload. This relies on load_service handing
            // back the same object each time, with a log that holds only the latest run.
            for (const ts::logged_request& request : downloads(service)) EXPECT_EQ(request.status, 304) << request.path;
        }
    }
}

TEST_F(AgainDownloadsE2e, ServersThatDoNotAnswerConditionally) {
    struct row {
        const char* conditional;
        bool asks;  // whether the second run sends conditions
    };
    // All three kinds end in a full 200 answer on the second run. They differ in whether the first
    // run left something to ask with: after "none" no If-None-Match is sent, after the other two
    // it is sent in vain.
    for (const row& r : {row{"none", false}, row{"changing_etag", true}, row{"ignore", true}}) {
        SCOPED_TRACE(r.conditional);
        fs::remove_all(out);
        std::string served = account(files_v1, std::string(R"(, "conditional": ")") + r.conditional + "\"");
        ts::load_service(served);
        ts::run_result first = run(plain);
        ASSERT_EQ(first.status, 0);
        tree before = ts::read_tree(out);
        ts::fake_service& service = ts::load_service(served);
        ts::run_result second = run(plain);
        ASSERT_EQ(second.status, 0) << second.out << second.err;
        EXPECT_EQ(second.out, first.out);
        EXPECT_EQ(ts::read_tree(out), before);
        for (const ts::logged_request& request : downloads(service)) {
            EXPECT_EQ(request.status, 200) << request.path;
            EXPECT_EQ(request.if_none_match.has_value(), r.asks) << request.path;
        }
    }
}

TEST_F(AgainDownloadsE2e, NotModifiedWithoutConditionsIsAFailedDownload) {
    // The service answers 304 for a.png on the very first run, when no earlier copy exists that
    // could be kept.
    std::string files = R"({"/i/a.png": {"status": 304}, "/i/b.png?v=2": {"body": "BBBBBB"},
        "/d/guide.pdf": {"body": "PDF one"}, "/i/c.png": {"body": "CC"}})";
    ts::load_service(account(files));
    ts::run_result result = run(plain);
    ASSERT_EQ(result.status, 0) << result.out;
    // A failed download is only a warning: the run still ends with 0, and no empty file may be
    // left in the image's place.
    EXPECT_NE(result.out.find("Warn: Download failed (304): " + F + "/i/a.png\n"), std::string::npos) << result.out;
    EXPECT_EQ(ts::read_tree(site(plain)).count("images/a.png"), 0u);
}

TEST_F(AgainDownloadsE2e, FilesPlacedBeforeAKillAreNotTransferredAgain) {
    SKIP_UNLESS_POSIX_EXPORTER("kill -9");
    // Article 1001's image keeps the walk waiting; the first article's files are in place by then.
    std::string slow = R"({"/i/a.png": {"body": "AAAA"}, "/i/b.png?v=2": {"body": "BBBBBB"},
        "/d/guide.pdf": {"body": "PDF one"}, "/i/c.png": {"body": "CC", "delay_ms": 60000}})";
    ts::load_service(account(slow));
    ts::exporter_process exporter =
        ts::start_exporter({"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-o", out, "-j", "8"}, root);
    std::string marker = out + "/1/.folvane-export";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the marker records guide.pdf, so records must be written during the walk and not
    // just at its end. The 60 s delay of c.png outlasts the 30 s limit, which keeps the exporter
    // running until the kill. A timeout does not fail here but at the check of the marker below.
    while (std::chrono::steady_clock::now() < deadline && read_file(marker).find("guide.pdf") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ts::send_signal(exporter, SIGKILL);
    ts::run_result killed = ts::wait_for_end(exporter);
    // With SIGKILL being 9 this is 137, which proves that the exporter was killed and had not
    // ended by itself.
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    ASSERT_NE(read_file(marker).find("guide.pdf"), std::string::npos) << read_file(marker);

    ts::fake_service& service = ts::load_service(account(files_v1));
    ts::run_result again = run(plain);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    std::map<std::string, int> statuses;
    for (const ts::logged_request& request : downloads(service)) statuses[request.path] = request.status.value_or(0);
    // The three files of article 1000 were in place and recorded, so they are confirmed with 304.
    // c.png never arrived and is fetched in full.
    EXPECT_EQ(statuses, (std::map<std::string, int>{
                            {"/i/a.png", 304}, {"/i/b.png?v=2", 304}, {"/d/guide.pdf", 304}, {"/i/c.png", 200}}));
    std::string fresh = root + "/fresh";
    ts::load_service(account(files_v1));
    ASSERT_EQ(run(plain, {}, fresh).status, 0);
    // Compares only the site folders, so anything else in the two output folders has no effect.
    EXPECT_EQ(ts::read_tree(out + "/1"), ts::read_tree(fresh + "/1"));
}

}  // namespace
