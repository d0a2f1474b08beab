// Hostile and broken services, failing disks, interruptions and the terminal, end to end: the
// exporter must stop cleanly with its own message, leave earlier files as they were and no
// temporary file behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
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

std::string repeated(const std::string& text, size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (size_t i = 0; i < count; ++i) out += text;
    return out;
}

// One site (1), manual (10), chapter (100) and article (1000) with the given body and blocks (JSON
// texts), and more members for the account (JSON text after a comma, e.g. the served files).
std::string account_with(const std::string& body_json, const std::string& blocks_json = "[]",
                         const std::string& more = "", const std::string& manual_members = "") {
    return R"({"account": "acme", "user": "ardlow", "password": "trombacule",
      "sites": [{"id": 1, "title": "S", "manuals": [{"id": 10, "title": "M", )" +
           manual_members + R"("chapters": [
        {"id": 100, "title": "C", "articles": [
          {"id": 1000, "title": "A", "html_body": )" +
           body_json + R"(, "content_blocks": )" + blocks_json + "}]}]}]}]" + more + "}";
}

const std::vector<std::string> walk_to_article = {
    ts::plain_warning,
    "> Pulling sites",
    "> {'sites': [{'id': 1, 'title': 'S'}]}",
    ">> Processing site: S",
    ">>> Processing manual: M",
    ">>>> Processing chapter: C",
    ">>>>> Processing article: A",
};

std::vector<std::string> plus(std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// Temporary files and folders of the exporter anywhere below root (its site marker aside).
std::vector<std::string> leftovers(const std::string& root) {
    std::vector<std::string> found;
    std::error_code error;
    if (!fs::is_directory(root, error)) return found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = it->path().filename().string();
        if (name.rfind(".folvane-", 0) == 0 && name != ".folvane-export") found.push_back(it->path().string());
    }
    return found;
}

struct HostileE2e : ::testing::Test {
    std::string root = ts::make_temp_dir();
    std::string out = root + "/out";

    std::vector<std::string> args(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> all = ts::sample_credentials;
        all.insert(all.end(), {"-o", out});
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    ts::run_result export_plain(const std::vector<std::string>& extra = {}, const ts::run_options& options = {}) {
        return ts::run_exporter(args(extra), root, options);
    }
};

// --- answers too large to keep ---

struct large_case {
    std::string name;
    std::string raw_entry;  // the article's raw answer, as JSON
};

struct AnswerOverTheLimit : HostileE2e, ::testing::WithParamInterface<large_case> {};

TEST_P(AnswerOverTheLimit, IsRefusedWithoutReadingItAll) {
    ts::load_service(account_with(R"("")", "[]", R"(, "raw": {"sites/1/articles/1000": )" + GetParam().raw_entry + "}"));

    ts::run_options options;
    // Reading on to the end would not finish (endless) or take far longer (a gigabyte to inflate).
    options.time_limit = std::chrono::seconds(60);
    ts::run_result result = export_plain({}, options);

    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out,
              ts::text_of(plus(walk_to_article, {"Error: Unusable answer from the service for sites/1/articles/1000: "
                                                 "larger than 256 MiB"})));
    EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""}, {"1/.folvane-export", ""}}));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, AnswerOverTheLimit,
    ::testing::Values(large_case{"EndlessChunkedBody", R"({"status": 200, "body": "[0,0,0,0,", "endless": true})"},
                      // About a megabyte on the wire, a gigabyte once inflated.
                      large_case{"GzipBomb", R"({"status": 200, "gzip_bomb_mib": 1024})"}),
    [](const ::testing::TestParamInfo<large_case>& info) { return info.param.name; });

// An answer below the size limit whose decoded form does not fit in the memory the exporter may
// use: about 200 MB of "0," is a hundred million values, more than the limit below at any size a
// value could have.
TEST_F(HostileE2e, AnswerThatDoesNotFitInMemoryEndsTheRunCleanly) {
    ts::load_service(account_with(R"("")", "[]",
                                  R"(, "raw": {"sites/1/articles/1000": {"status": 200, "body_parts": [
                                      ["{\"article\": [", 1], ["0,", 100000000], ["0]}", 1]]}})"));
    ts::write_files(out, {{"1/.folvane-export", ""}, {"1/1000.html", "EARLIER"}});

    ts::run_options options;
    options.address_space_limit = 512ull << 20;
    ts::run_result result = export_plain({}, options);

    // Not an abort, nor a signal: the exporter's own message and status.
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, ts::text_of(plus(walk_to_article, {"Error: Out of memory"})));
    EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""}, {"1/.folvane-export", ""}, {"1/1000.html", "EARLIER"}}));
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
}

// --- pages that would pass 1 GiB ---

TEST_F(HostileE2e, ArticlePageOverOneGibibyteIsNotWritten) {
    // Each placeholder in the body becomes the whole article as JSON: 70,000 times about 560 kB.
    ts::load_service(account_with("\"" + repeated("{{json}}", 70000) + "\""));
    std::string tpl = root + "/tpl";
    ts::write_files(tpl, {{"@article.html", "{{html}}"}});

    ts::run_options options;
    options.time_limit = std::chrono::seconds(60);
    ts::run_result result = export_plain({"-t", tpl}, options);

    EXPECT_EQ(result.status, 1);
    std::vector<std::string> lines = ts::lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error: Could not write the file: " + out + "/1/1000.html (larger than 1 GiB)");
    EXPECT_EQ(ts::read_tree(out).count("1/1000.html"), 0u);
    EXPECT_EQ(ts::read_tree(out).count("1/.folvane-export"), 1u);
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
}

TEST_F(HostileE2e, TableOfContentsOverOneGibibyteIsNotWritten) {
    // A manual document of about a megabyte, written 1,100 times.
    ts::load_service(account_with(R"("<p>a</p>")", "[]", "",
                                  R"("notes": ")" + std::string(1 << 20, 'n') + R"(", )"));
    std::string tpl = root + "/tpl";
    ts::write_files(tpl, {{"@article.html", "{{html}}"}, {"@toc.html", repeated("{{json}}", 1100)}});

    ts::run_options options;
    options.time_limit = std::chrono::seconds(60);
    ts::run_result result = export_plain({"-t", tpl}, options);

    EXPECT_EQ(result.status, 1);
    std::vector<std::string> lines = ts::lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error: Could not write the file: " + out + "/1/10.html (larger than 1 GiB)");
    tree written = ts::read_tree(out);
    EXPECT_EQ(written.count("1/10.html"), 0u);
    EXPECT_EQ(written["1/1000.html"], "<p>a</p>");
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
}

// --- transfers that stall ---

struct stall_case {
    std::string name;
    std::string behaviour_member;  // "api" or "files"
    std::string behaviour;         // JSON member of that object
    int status;
    std::string last_line;
};

struct StalledTransfer : HostileE2e, ::testing::WithParamInterface<stall_case> {};

TEST_P(StalledTransfer, IsGivenUp) {
    const stall_case& c = GetParam();
    std::string blocks = R"([{"type": "ImageContent", "url": ")" + F + R"(/slow.png"}])";
    std::string files = R"({"/slow.png": {"body": "0123456789abcdef")";
    std::string api = "{}";
    if (c.behaviour_member == "files") files += ", " + c.behaviour;
    else api = "{\"sites/1/articles/1000\": {" + c.behaviour + "}}";
    ts::load_service(account_with(R"("")", blocks, R"(, "files": )" + files + R"(}}, "api": )" + api));

    ts::run_result result = export_plain();

    EXPECT_EQ(result.status, c.status);
    std::vector<std::string> lines = ts::lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line);
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    E2e, StalledTransfer,
    ::testing::Values(
        stall_case{"ApiTrickle", "api", R"("trickle_ms": 500)", 2,
                   "Error connecting to server: Transfer too slow: less than 1024 bytes per second for 6 seconds"},
        stall_case{"DownloadTrickle", "files", R"("trickle_ms": 500)", 0,
                   "Warn: Download failed: Transfer too slow: less than 1024 bytes per second for 6 seconds: " + F +
                       "/slow.png"},
        stall_case{"ApiSilence", "api", R"("delay_ms": 8000)", 2,
                   "Error connecting to server: Nothing received for 5 seconds"}),
    [](const ::testing::TestParamInfo<stall_case>& info) { return info.param.name; });

// --- pages that cannot be put in place ---

// A folder where the page should go: the rename over it fails.
TEST_F(HostileE2e, PageThatCannotBeRenamedLeavesNoTemporaryFile) {
    ts::load_service(account_with(R"("<p>new</p>")"));
    ts::write_files(out, {{"1/.folvane-export", ""}, {"1/1000.html/mine.txt", "MINE"}, {"1/other.html", "EARLIER"}});

    ts::run_result result = export_plain();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              ts::text_of(plus(walk_to_article, {"Error: Could not write the file: " + out +
                                                 "/1/1000.html (Is a directory)"})));
    EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""},
                                        {"1/.folvane-export", ""},
                                        {"1/1000.html/", ""},
                                        {"1/1000.html/mine.txt", "MINE"},
                                        {"1/other.html", "EARLIER"}}));
}

TEST_F(HostileE2e, TableOfContentsThatCannotBeRenamedLeavesNoTemporaryFile) {
    ts::load_service(account_with(R"("<p>new</p>")"));
    std::string tpl = root + "/tpl";
    // The template itself puts a folder where the manual's table of contents goes.
    ts::write_files(tpl, {{"@article.html", "{{html}}"}, {"@toc.html", "<h1>{{title}}</h1>"}, {"10.html/mine.txt", "MINE"}});

    ts::run_result result = export_plain({"-t", tpl});

    EXPECT_EQ(result.status, 1);
    std::vector<std::string> lines = ts::lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error: Could not write the file: " + out + "/1/10.html (Is a directory)");
    tree written = ts::read_tree(out);
    EXPECT_EQ(written["1/1000.html"], "<p>new</p>");
    EXPECT_EQ(written["1/10.html/mine.txt"], "MINE");
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
}

// Sets or clears the immutable attribute of a file; false where the file system or user cannot.
bool set_file_immutable(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// An earlier page that may not be replaced stays as it was: an immutable file where root can set
// one, a read-only folder for other users.
TEST_F(HostileE2e, EarlierPageThatMayNotBeReplacedStaysAsItWas) {
    ts::load_service(account_with(R"("<p>new</p>")"));
    ts::write_files(out, {{"1/.folvane-export", ""}, {"1/1000.html", "EARLIER"}});
    std::string page = out + "/1/1000.html";
    std::string reason;
    bool locked_file = false;
    if (::geteuid() == 0) {
        if (!set_file_immutable(page, true)) GTEST_SKIP() << "root, and this file system has no immutable files";
        locked_file = true;
        reason = "Operation not permitted";
    } else {
        ASSERT_EQ(::chmod((out + "/1").c_str(), 0555), 0);
        reason = "Permission denied";
    }
    struct unlock {
        std::string page, folder;
        bool file;
        ~unlock() {
            if (file) set_file_immutable(page, false);
            else ::chmod(folder.c_str(), 0755);
        }
    } unlock_at_end{page, out + "/1", locked_file};

    ts::run_options options;
    // The harness's snapshot between two runs refuses flagged files: one run.
    options.double_run = false;
    ts::run_result result = export_plain({}, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, ts::text_of(plus(walk_to_article, {"Error: Could not write the file: " + page + " (" +
                                                             reason + ")"})));
    EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""}, {"1/.folvane-export", ""}, {"1/1000.html", "EARLIER"}}));
}

// --- interruptions ---

struct interrupt_case {
    std::string name;
    int signal_number;
    std::string jobs;
};

struct InterruptedDownload : HostileE2e, ::testing::WithParamInterface<interrupt_case> {};

// Waits until a download's temporary file below root has received bytes.
bool partial_download_below(const std::string& root, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            if (it->path().filename().string().rfind(".folvane-download-", 0) == 0 && it->is_regular_file(error) &&
                it->file_size(error) > 0 && !error)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_P(InterruptedDownload, RemovesWhatWasBeingWrittenAndTouchesNothingElse) {
    const interrupt_case& c = GetParam();
    // A few megabytes that arrive a byte at a time: the download is still being written when the
    // signal comes.
    std::string blocks = R"([{"type": "ImageContent", "url": ")" + F + R"(/big.png"}])";
    ts::fake_service& service = ts::load_service(account_with(
        R"("<p>new</p>")", blocks, R"(, "files": {"/big.png": {"body_parts": [["x", 3000000]], "trickle_ms": 20}})"));
    tree earlier = {{"1/", ""},
                    {"1/.folvane-export", ""},
                    {"1/1000.html", "OLD PAGE"},
                    {"1/images/", ""},
                    {"1/images/big.png", "EARLIER"},
                    {"keep.txt", "KEEP"}};
    ts::write_files(out, {{"1/.folvane-export", ""}, {"1/1000.html", "OLD PAGE"}, {"1/images/big.png", "EARLIER"},
                          {"keep.txt", "KEEP"}});

    ts::exporter_process exporter = ts::start_exporter(args({"-j", c.jobs}), root);
    ASSERT_TRUE(service.wait_for_request("^/big\\.png$"));
    ASSERT_TRUE(partial_download_below(out, std::chrono::seconds(4)));
    ts::send_signal(exporter, c.signal_number);
    ts::run_result result = ts::wait_for_end(exporter, std::chrono::seconds(30));

    EXPECT_EQ(result.status, 128 + c.signal_number) << result.out << result.err;
    EXPECT_EQ(ts::read_tree(out), earlier);
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(E2e, InterruptedDownload,
                         ::testing::Values(interrupt_case{"SigintOneAtATime", SIGINT, "1"},
                                           interrupt_case{"SigtermOneAtATime", SIGTERM, "1"},
                                           interrupt_case{"SighupOneAtATime", SIGHUP, "1"},
                                           // Fetched ahead into the hidden folder of the output folder.
                                           interrupt_case{"SigintFetchedAhead", SIGINT, "8"},
                                           interrupt_case{"SigtermFetchedAhead", SIGTERM, "8"},
                                           interrupt_case{"SighupFetchedAhead", SIGHUP, "8"}),
                         [](const ::testing::TestParamInfo<interrupt_case>& info) { return info.param.name; });

// --- a template copy that fails part way ---

TEST_F(HostileE2e, SiteFolderOfAFailedTemplateCopyIsReplacedByTheNextRun) {
    ts::load_service(account_with(R"("<p>new</p>")"));
    std::string tpl = root + "/tpl";
    ts::write_files(tpl, {{"@article.html", "{{html}}"}, {"assets/site.css", "css"}, {"zz/last.txt", "last"}});
    std::string pipe = tpl + "/assets/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);

    ts::run_options once;
    // A named pipe cannot be kept in the harness's snapshot: one run.
    once.double_run = false;
    once.time_limit = std::chrono::seconds(30);
    ts::run_result failed = export_plain({"-t", tpl}, once);

    EXPECT_EQ(failed.status, 1);
    std::vector<std::string> lines = ts::lines_of(failed.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error: Could not copy: " + pipe + " (not a regular file)");
    EXPECT_TRUE(fs::is_regular_file(out + "/1/.folvane-export"));

    // The template fixed, the next run replaces the half-copied folder.
    ASSERT_EQ(::unlink(pipe.c_str()), 0);
    ts::run_result fixed = export_plain({"-t", tpl});

    EXPECT_EQ(fixed.status, 0) << fixed.out;
    EXPECT_EQ(fixed.out.find("Not replacing"), std::string::npos) << fixed.out;
    EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""},
                                        {"1/.folvane-export", ""},
                                        {"1/1000.html", "<p>new</p>"},
                                        {"1/assets/", ""},
                                        {"1/assets/site.css", "css"},
                                        {"1/zz/", ""},
                                        {"1/zz/last.txt", "last"}}));
}

// --- a full disk ---

// A 1 MiB file system of its own for the output folder; root only.
struct FullDisk : HostileE2e {
    std::string small = ts::make_temp_dir();
    bool mounted = false;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
        out = small + "/out";
    }
    void TearDown() override {
        if (mounted) ::umount2(small.c_str(), MNT_DETACH);
    }
};

TEST_F(FullDisk, DownloadIsReportedWithTheSystemsReason) {
    std::string blocks = R"([{"type": "ImageContent", "url": ")" + F + R"(/big.png"}])";
    ts::load_service(account_with(R"("<p>new</p>")", blocks,
                                  R"(, "files": {"/big.png": {"body_parts": [["x", 3000000]]}})"));
    ts::write_files(out, {{"1/.folvane-export", ""}, {"1/images/big.png", "EARLIER"}});

    ts::run_result result = export_plain();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, ts::text_of(plus(walk_to_article,
                                           {">>>>>> Processing ImageContent: " + F + "/big.png",
                                            "Error: Could not write the file: " + out +
                                                "/1/images/big.png (No space left on device)"})));
    EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""},
                                        {"1/.folvane-export", ""},
                                        {"1/images/", ""},
                                        {"1/images/big.png", "EARLIER"}}));
}

TEST_F(FullDisk, PageIsReportedWithTheSystemsReason) {
    ts::load_service(account_with("\"" + std::string(3000000, 'p') + "\""));
    ts::write_files(out, {{"1/.folvane-export", ""}, {"1/1000.html", "EARLIER"}});

    ts::run_result result = export_plain();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, ts::text_of(plus(walk_to_article, {"Error: Could not write the file: " + out +
                                                             "/1/1000.html (No space left on device)"})));
    EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""}, {"1/.folvane-export", ""}, {"1/1000.html", "EARLIER"}}));
}

// --- the terminal ---

TEST_F(HostileE2e, ControlCharactersFromTheServiceAreShownEscapedOnATerminalOnly) {
    ts::load_service(R"({"account": "acme", "user": "ardlow", "password": "trombacule",
      "sites": [{"id": 1, "title": "A\u001b[2JB\rC\u0085D\u007fE", "manuals": []}]})");

    ts::run_options terminal;
    terminal.terminal = true;
    ts::run_result shown = export_plain({}, terminal);

    EXPECT_EQ(shown.status, 0) << shown.out;
    std::vector<std::string> lines = ts::lines_of(shown.out);
    ASSERT_EQ(lines.size(), 4u) << shown.out;
    EXPECT_EQ(lines[3], ">> Processing site: A\\x1b[2JB\\x0dC\\x85D\\x7fE");

    ts::run_result piped = export_plain();

    EXPECT_EQ(piped.status, 0);
    lines = ts::lines_of(piped.out);
    ASSERT_EQ(lines.size(), 4u) << piped.out;
    EXPECT_EQ(lines[3], ">> Processing site: A\x1b[2JB\rC\xc2\x85" "D\x7f" "E");
}

}  // namespace
