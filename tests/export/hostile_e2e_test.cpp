// Hostile and broken services, failing disks, interruptions and the terminal, end to end: the
// exporter must stop cleanly with its own message, leave earlier files as they were and no
// temporary file behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/immutable_flag.h"
#include "support/sample_account.h"

namespace ts = folvane::testing_support;
namespace fs = std::filesystem;
using namespace std::string_literals;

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

void PrintTo(const large_case& c, std::ostream* os) { *os << c.name; }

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

// A failed answer whose body never ends must not hold the run either: its body is not used, so
// there is nothing to wait for once the status is known (or, at the latest, once it passes the
// size limit).
struct endless_failure_case {
    std::string name;
    bool download;
    int status;
    std::vector<std::string> accepted_last_lines;
};

void PrintTo(const endless_failure_case& c, std::ostream* os) { *os << c.name; }

struct EndlessBodyOfAFailedAnswer : HostileE2e, ::testing::WithParamInterface<endless_failure_case> {};

TEST_P(EndlessBodyOfAFailedAnswer, DoesNotHoldTheRun) {
    const endless_failure_case& c = GetParam();
    std::string blocks = R"([{"type": "ImageContent", "url": ")" + F + R"(/err.png"}])";
    std::string endless = R"({"status": )" + std::to_string(c.status) + R"(, "body": "error ", "endless": true})";
    ts::load_service(c.download ? account_with(R"("")", blocks, R"(, "files": {"/err.png": )" + endless + "}")
                                : account_with(R"("")", "[]", R"(, "raw": {"sites/1/articles/1000": )" + endless + "}"));

    ts::run_options options;
    // A run that reads on stays until the service gives up after minutes.
    options.time_limit = std::chrono::seconds(20);
    ts::run_result result = export_plain({}, options);

    EXPECT_EQ(result.status, c.download ? 0 : 2) << result.err;
    std::vector<std::string> lines = ts::lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    bool accepted = std::find(c.accepted_last_lines.begin(), c.accepted_last_lines.end(), lines.back()) !=
                    c.accepted_last_lines.end();
    EXPECT_TRUE(accepted) << lines.back();
    // A run killed at the time limit leaves its temporary file; that says nothing more.
    if (result.status != -1) {
        EXPECT_EQ(leftovers(root), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2e, EndlessBodyOfAFailedAnswer,
    ::testing::Values(endless_failure_case{"Api500",
                                           false,
                                           500,
                                           {"Error connecting to server (500)",
                                            "Error: Unusable answer from the service for sites/1/articles/1000: "
                                            "larger than 256 MiB"}},
                      endless_failure_case{"Download404", true, 404, {"Warn: Download failed (404): " + F + "/err.png"}}),
    [](const ::testing::TestParamInfo<endless_failure_case>& info) { return info.param.name; });

// An answer below the size limit whose decoded form does not fit in the memory the exporter may
// use: about 200 MB of "0," is a hundred million values. The limit leaves room to receive the text
// (its buffer grows to 256 MiB, briefly beside the 128 MiB one before it) but not the values,
// whatever size a value has, down to a few bytes: it is the decoding that runs out.
TEST_F(HostileE2e, AnswerThatDoesNotFitInMemoryEndsTheRunCleanly) {
    if (!ts::address_space_can_be_limited) GTEST_SKIP() << "the sanitizer build cannot run with a memory limit";
    // (Wine itself reserves more address space than the limit allows.)
    SKIP_UNLESS_POSIX_EXPORTER("address-space limits");
    ts::load_service(account_with(R"("")", "[]",
                                  R"(, "raw": {"sites/1/articles/1000": {"status": 200, "body_parts": [
                                      ["{\"article\": [", 1], ["0,", 100000000], ["0]}", 1]]}})"));
    ts::write_files(out, {{"1/.folvane-export", ""}, {"1/1000.html", "EARLIER"}});

    ts::run_options options;
    options.address_space_limit = 768ull << 20;
    ts::run_result result = export_plain({}, options);

    // Not an abort, nor a signal: the exporter's own message and status.
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, ts::text_of(plus(walk_to_article, {"Error: Out of memory"})));
    std::vector<std::string> err = ts::lines_of(result.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back().rfind("Stopped at article 1000 (site 1, manual 10, chapter 100) after 1 site, ", 0), 0u)
        << result.err;
    EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""}, {"1/.folvane-export", ""}, {"1/1000.html", "EARLIER"}}));
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
}

// --- pages that would pass 1 GiB ---

struct oversized_case {
    std::string name;
    std::string body_json;       // the article's body, and more article members after it
    std::string manual_members;  // more members of the manual, each followed by a comma
    std::string toc_template;    // "" for none
    std::string page;            // the file that would pass the limit, below the output folder
};

void PrintTo(const oversized_case& c, std::ostream* os) { *os << c.name; }

struct PageOverOneGibibyte : HostileE2e, ::testing::WithParamInterface<oversized_case> {};

TEST_P(PageOverOneGibibyte, IsNotWrittenAndStopsTheRunAtOnce) {
    const oversized_case& c = GetParam();
    ts::load_service(account_with(c.body_json, "[]", "", c.manual_members));
    std::string tpl = root + "/tpl";
    ts::write_files(tpl, {{"@article.html", "{{html}}"}});
    if (!c.toc_template.empty()) ts::write_files(tpl, {{"@toc.html", c.toc_template}});

    ts::run_options options;
    // Building the page before looking at its size would take minutes and gigabytes.
    options.time_limit = std::chrono::seconds(60);
    ts::run_result result = export_plain({"-t", tpl}, options);

    EXPECT_EQ(result.status, 1);
    std::vector<std::string> lines = ts::lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error: Could not write the file: " + ts::printed_path(out, c.page) + " (larger than 1 GiB)");
    // The site was being built aside: nothing of it is in place.
    EXPECT_EQ(ts::read_tree(out), tree{});
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
}

const std::string megabyte(1 << 20, 'n');

INSTANTIATE_TEST_SUITE_P(
    E2e, PageOverOneGibibyte,
    ::testing::Values(
        // Each placeholder in the body becomes the whole article as JSON: 70,000 times about 560 kB.
        oversized_case{"ArticleJson", "\"" + repeated("{{json}}", 70000) + "\"", "", "", "1/1000.html"},
        // A field of a megabyte, 1,100 times.
        oversized_case{"ArticleField",
                       "\"" + repeated("{{meta_description}}", 1100) + R"(", "meta_description": ")" + megabyte + "\"",
                       "", "", "1/1000.html"},
        // The manual document of about a megabyte, 1,100 times.
        oversized_case{"TableOfContentsJson", R"("<p>a</p>")", R"("notes": ")" + megabyte + R"(", )",
                       repeated("{{json}}", 1100), "1/10.html"},
        // The manual's title of a megabyte in the head, 1,100 times (the later "title" counts).
        oversized_case{"TableOfContentsTitle", R"("<p>a</p>")", R"("title": ")" + megabyte + R"(", )",
                       repeated("{{title}}", 1100) + "{{chapter}}{{article}}{{article}}{{chapter}}", "1/10.html"}),
    [](const ::testing::TestParamInfo<oversized_case>& info) { return info.param.name; });

// --- transfers that stall ---

struct stall_case {
    std::string name;
    std::string behaviour_member;  // "api" or "files"
    std::string behaviour;         // JSON member of that object
    int status;
    std::string last_line;
};

void PrintTo(const stall_case& c, std::ostream* os) { *os << c.name; }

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

// The reason for a page whose place is taken by a folder: Windows refuses to replace a folder.
const std::string folder_in_the_way = ts::windows_exporter ? "Permission denied" : "Is a directory";

// A folder where the page should go: the rename over it fails.
TEST_F(HostileE2e, PageThatCannotBeRenamedLeavesNoTemporaryFile) {
    ts::load_service(account_with(R"("<p>new</p>")"));
    ts::write_files(out, {{"1/.folvane-export", ""}, {"1/1000.html/mine.txt", "MINE"}, {"1/other.html", "EARLIER"}});

    ts::run_result result = export_plain();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              ts::text_of(plus(walk_to_article, {"Error: Could not write the file: " +
                                                 ts::printed_path(out, "1/1000.html") + " (" + folder_in_the_way +
                                                 ")"})));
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
    EXPECT_EQ(lines.back(), "Error: Could not write the file: " + ts::printed_path(out, "1/10.html") + " (" +
                                folder_in_the_way + ")");
    // The site was being built aside: nothing of it is in place.
    EXPECT_EQ(ts::read_tree(out), tree{});
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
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
        if (!ts::set_immutable(page, true)) GTEST_SKIP() << "root, and this file system has no immutable files";
        locked_file = true;
        reason = ts::windows_exporter ? "Permission denied" : "Operation not permitted";
    } else {
        ASSERT_EQ(::chmod((out + "/1").c_str(), 0555), 0);
        reason = "Permission denied";
    }
    struct unlock {
        std::string page, folder;
        bool file;
        ~unlock() {
            if (file) ts::set_immutable(page, false);
            else ::chmod(folder.c_str(), 0755);
        }
    } unlock_at_end{page, out + "/1", locked_file};

    ts::run_options options;
    // The harness's snapshot between two runs refuses flagged files: one run.
    options.double_run = false;
    ts::run_result result = export_plain({}, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, ts::text_of(plus(walk_to_article, {"Error: Could not write the file: " +
                                                             ts::printed_path(out, "1/1000.html") + " (" +
                                                             reason + ")"})));
    EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""}, {"1/.folvane-export", ""}, {"1/1000.html", "EARLIER"}}));
}

// --- interruptions ---

struct interrupt_case {
    std::string name;
    int signal_number;
    std::string jobs;
};

void PrintTo(const interrupt_case& c, std::ostream* os) { *os << c.name; }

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
    // (Windows has console events instead; the console handler is not reached from here.)
    SKIP_UNLESS_POSIX_EXPORTER("signals");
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

// --- standard output that cannot be written ---

// An article with `count` downloads, each answered after a short delay; the one at `slow` (from 1)
// after a long one, so that a reader has long closed its end before the next line comes, and the
// downloads after it wait in the fetch-ahead meanwhile.
std::string account_with_downloads(int count, int slow) {
    std::string blocks, files;
    for (int i = 1; i <= count; ++i) {
        std::string name = "/d" + std::to_string(i) + ".png";
        std::string delay = i == slow ? "2000" : "50";
        blocks += (i > 1 ? ", "s : ""s) + R"({"type": "ImageContent", "url": ")" + F + name + R"("})";
        files += (i > 1 ? ", "s : ""s) + R"(")" + name + R"(": {"body": "image )" + std::to_string(i) +
                 R"(", "delay_ms": )" + delay + "}";
    }
    return account_with(R"("<p>new</p>")", "[" + blocks + "]", R"(, "files": {)" + files + "}");
}

TEST_F(HostileE2e, ClosedOutputPipeEndsTheRunAsASignalWouldWithNothingLeftAside) {
    SKIP_UNLESS_POSIX_EXPORTER("SIGPIPE");
    // Line 16 is the 9th download's: 7 lines lead to the article.
    ts::load_service(account_with_downloads(30, 9));
    ts::run_result whole = export_plain();
    ASSERT_EQ(whole.status, 0) << whole.out;
    std::vector<std::string> lines = ts::lines_of(whole.out);
    ASSERT_GT(lines.size(), 17u);
    fs::remove_all(out);

    // As `| head -n 16`; the harness runs it with -j 8 and -j 1 and compares the folders.
    ts::run_options head;
    head.output_lines = 16;
    ts::run_result cut = export_plain({}, head);
    EXPECT_EQ(cut.status, 128 + SIGPIPE) << cut.err;
    EXPECT_EQ(cut.out, ts::text_of(std::vector<std::string>(lines.begin(), lines.begin() + 16)));
    EXPECT_TRUE(fs::exists(out + "/1/images/d9.png"));
    EXPECT_FALSE(fs::exists(out + "/1/images/d10.png"));
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
}

struct full_output_case {
    std::string name;
    std::vector<std::string> extra;
    std::vector<ts::raw_answer> answers;
    int status;  // with standard output on a full device
};

void PrintTo(const full_output_case& c, std::ostream* os) { *os << c.name; }

struct OutputOnAFullDevice : HostileE2e, ::testing::WithParamInterface<full_output_case> {};

TEST_P(OutputOnAFullDevice, TheExportGoesOnAndTheLossIsToldAtTheEnd) {
    SKIP_UNLESS_POSIX_EXPORTER("/dev/full");
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    const full_output_case& c = GetParam();
    ts::load_service(ts::with_raw_answers(account_with_downloads(3, 0), c.answers));
    ts::run_result piped = export_plain(c.extra);
    tree written = ts::read_tree(out);
    fs::remove_all(out);

    ts::run_options full;
    full.output_file = "/dev/full";
    ts::run_result result = export_plain(c.extra, full);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.status, piped.status == 0 ? 1 : piped.status);
    std::vector<std::string> errors = ts::lines_of(result.err);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Error: Could not write to standard output (No space left on device)");
    EXPECT_EQ(ts::read_tree(out), written);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, OutputOnAFullDevice,
    ::testing::Values(full_output_case{"WholeExport", {}, {}, 1},
                      full_output_case{"StoppedByTheService", {}, {{"sites/1/articles/1000", 500, "{}"}}, 2},
                      full_output_case{"Help", {"-h"}, {}, 1}),
    [](const ::testing::TestParamInfo<full_output_case>& info) { return info.param.name; });

// --- a template copy that fails part way ---

TEST_F(HostileE2e, FailedTemplateCopyLeavesNoSiteAndTheNextRunBuildsIt) {
    SKIP_UNLESS_POSIX_EXPORTER("named pipes");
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
    // The half-built site is gone with its hidden folder.
    EXPECT_EQ(ts::read_tree(out), tree{});
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});

    // The template fixed, the next run builds the site.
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

    // The lines, then the failure for `page` with the system's reason. Under wine the Windows
    // exporter is told another reason than Windows gives ("Invalid argument"): only the rest is
    // compared there.
    void expect_full_disk(const std::string& printed, const std::vector<std::string>& lines, const std::string& page) {
        std::string failed = "Error: Could not write the file: " + ts::printed_path(out, page) + " (";
        if (!ts::windows_exporter) {
            EXPECT_EQ(printed, ts::text_of(plus(lines, {failed + "No space left on device)"})));
            return;
        }
        std::string expected_start = ts::text_of(lines) + failed;
        EXPECT_EQ(printed.substr(0, expected_start.size()), expected_start);
        EXPECT_EQ(printed.back(), '\n');
    }
};

TEST_F(FullDisk, DownloadIsReportedWithTheSystemsReason) {
    std::string blocks = R"([{"type": "ImageContent", "url": ")" + F + R"(/big.png"}])";
    ts::load_service(account_with(R"("<p>new</p>")", blocks,
                                  R"(, "files": {"/big.png": {"body_parts": [["x", 3000000]]}})"));
    ts::write_files(out, {{"1/.folvane-export", ""}, {"1/images/big.png", "EARLIER"}});

    ts::run_result result = export_plain();

    EXPECT_EQ(result.status, 1);
    expect_full_disk(result.out, plus(walk_to_article, {">>>>>> Processing ImageContent: " + F + "/big.png"}),
                     "1/images/big.png");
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
    expect_full_disk(result.out, walk_to_article, "1/1000.html");
    EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""}, {"1/.folvane-export", ""}, {"1/1000.html", "EARLIER"}}));
}

// A download of a later article, fetched ahead, waits on the disk when the page meets a full disk:
// the run stops where one request at a time stops, at that download. The harness runs it with -j 8
// and -j 1 and compares.
TEST_F(FullDisk, PageMeetingADiskFilledByDownloadsAheadIsWrittenAsOneAtATimeWould) {
    ts::load_service(ts::one_chapter_account(
        R"({"id": 1000, "title": "A", "html_body": ")" + std::string(600000, 'p') + R"(", "content_blocks": [
              {"type": "ImageContent", "url": ")" + F + R"(/slow.png"}]},
            {"id": 1001, "title": "B", "html_body": "", "content_blocks": [
              {"type": "ImageContent", "url": ")" + F + R"(/big.png"}]})",
        R"({"/slow.png": {"body": "slow", "delay_ms": 800}, "/big.png": {"body_parts": [["x", 500000]]}})"));

    ts::run_result result = export_plain();

    EXPECT_EQ(result.status, 1);
    expect_full_disk(result.out,
                     plus(walk_to_article, {">>>>>> Processing ImageContent: " + F + "/slow.png",
                                            ">>>>> Processing article: B",
                                            ">>>>>> Processing ImageContent: " + F + "/big.png"}),
                     "1/images/big.png");
    tree written = ts::read_tree(out);
    EXPECT_EQ(written.count("1/1000.html"), 1u);
    EXPECT_EQ(written.count("1/images/big.png"), 0u);
}

// --- the terminal ---

TEST_F(HostileE2e, ControlCharactersFromTheServiceAreShownEscapedOnATerminalOnly) {
    // (Wine makes a terminal a Windows console, which writes escape sequences of its own.)
    SKIP_UNLESS_POSIX_EXPORTER("pseudo-terminals");
    ts::load_service(R"({"account": "acme", "user": "ardlow", "password": "trombacule",
      "sites": [{"id": 1, "title": "A\u001b[2JB\rC\u0085D\u007fE\u0000F\u009fG\u00a0H", "manuals": []}]})");

    ts::run_options terminal;
    terminal.terminal = true;
    ts::run_result shown = export_plain({}, terminal);

    EXPECT_EQ(shown.status, 0) << shown.out;
    std::vector<std::string> lines = ts::lines_of(shown.out);
    ASSERT_EQ(lines.size(), 4u) << shown.out;
    // C0 and C1 controls and DEL are shown as escapes; U+00A0 is no control and stays.
    EXPECT_EQ(lines[3], ">> Processing site: A\\x1b[2JB\\x0dC\\x85D\\x7fE\\x00F\\x9fG\xc2\xa0H");

    ts::run_result piped = export_plain();

    EXPECT_EQ(piped.status, 0);
    lines = ts::lines_of(piped.out);
    ASSERT_EQ(lines.size(), 4u) << piped.out;
    EXPECT_EQ(lines[3], ">> Processing site: A\x1b[2JB\rC\xc2\x85" "D\x7f" "E\0F\xc2\x9f" "G\xc2\xa0H"s);
}

}  // namespace
