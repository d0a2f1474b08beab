// The fake service's scripted answers and the harness's process handling, checked with a small
// libcurl client of their own rather than with the exporter.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <strings.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/sample_account.h"

namespace ts = folvane::testing_support;
using std::chrono::steady_clock;

namespace {

// What one fetch() brought back. code is libcurl's verdict on the transfer and status the HTTP
// status, which stays 0 when no response line came in, so a test can tell a dropped connection
// from an error answer.
struct fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string headers;
    std::string body;       // as received, or decoded when asked for
    size_t body_bytes = 0;  // counted even where the body is not kept
    // Stamped in the thread that ran the transfer, on a clock that cannot jump back, so the ends
    // of two parallel fetches can be compared.
    steady_clock::time_point done;
};

struct fetch_options {
    bool decode = false;                    // let libcurl inflate gzip
    size_t keep_at_most = 1 << 20;          // bytes of the body kept in `body`
    // Checked once per block that libcurl delivers, so body_bytes may end up somewhat above this
    // figure.
    size_t stop_after = 0;                  // abort the transfer after this many bytes (0: never)
    std::vector<std::string> headers = {};  // added to the request ("If-None-Match: ...")
};

// libcurl's write callback. It counts the whole block first and keeps what still fits, so
// body_bytes is the full size even where body was cut. Returning less than n makes libcurl end the
// transfer with CURLE_WRITE_ERROR, which is how stop_after works.
size_t on_body(char* data, size_t size, size_t count, void* target) {
    // The pointer arrives as void*, so this cast must name exactly the pair type that fetch()
    // passes as CURLOPT_WRITEDATA.
    auto* pair = static_cast<std::pair<fetched*, const fetch_options*>*>(target);
    size_t n = size * count;
    fetched& f = *pair->first;
    f.body_bytes += n;
    // The size check also keeps the subtraction from wrapping below zero. With keep_at_most 10 and
    // blocks of 5 bytes, two blocks are kept and later ones are just counted.
    if (f.body.size() < pair->second->keep_at_most) f.body.append(data, std::min(n, pair->second->keep_at_most - f.body.size()));
    if (pair->second->stop_after > 0 && f.body_bytes >= pair->second->stop_after) return 0;
    return n;
}

// Called by libcurl for one header line at a time, the status line and the closing blank line
// included. The line ends are kept, which is why header() strips "\r".
size_t on_header(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// One GET over a new connection, trusting the test CA, as the account "acme" with its password.
fetched fetch(const std::string& url, const fetch_options& options = {}) {
    fetched result;
    // The callbacks hold pointers to result and target during the transfer, so both must outlive
    // curl_easy_perform().
    std::pair<fetched*, const fetch_options*> target{&result, &options};
    CURL* handle = curl_easy_init();
    std::string ca = ts::test_ca_dir() + "/ca.pem";
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(handle, CURLOPT_USERPWD, "ardlow:trombacule");
    // fetch() also runs on two threads at once (DelayedAnswerComesAfterALaterOne). Without this
    // option libcurl may use signals for its timeouts, which does not work with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // A service that hangs ends the transfer with an error code after a minute instead of blocking
    // the test program.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &result.headers);
    // Without this option libcurl hands over the compressed bytes as received; with it on_body()
    // sees, and counts, the inflated ones.
    if (options.decode) curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    // libcurl does not copy this list, so it may be freed only after the transfer. Without extra
    // headers it stays null, which is valid for both calls that take it.
    curl_slist* extra = nullptr;
    for (const std::string& line : options.headers) extra = curl_slist_append(extra, line.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, extra);
    result.code = curl_easy_perform(handle);
    curl_slist_free_all(extra);
    // The status belongs to the handle and has to be read before the cleanup.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(handle);
    result.done = steady_clock::now();
    return result;
}

const std::string api = "https://" + ts::api_host + "/api/v2/";

// The value of a header (the last one of that name), or "" when absent.
std::string header(const fetched& f, const std::string& name) {
    std::string value;
    for (const std::string& line : ts::lines_of(f.headers)) {
        // The size check keeps the index of the colon test in range, and the colon test keeps
        // "ETag" from matching a longer name that starts the same way. Case is ignored, as HTTP
        // header names require.
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            value = line.substr(name.size() + 1);
            // For "Retry-After: 2\r" the value goes from " 2\r" to "2\r" to "2". A blank value
            // ends up empty: the second search then gives npos, and npos + 1 is 0, so the whole
            // text is erased.
            value.erase(0, value.find_first_not_of(' '));
            value.erase(value.find_last_not_of("\r ") + 1);
        }
    }
    return value;
}

// One sequence item is used up per request, so four requests get the scripted answers and the
// fifth gets the account's ordinary one. The second half checks that the log tells the same story.
TEST(FakeService, ScriptedSequenceThenTheNormalAnswerAndTheLogSaysWhatWasAnswered) {
    ts::fake_service& service = ts::load_service(ts::with_member(ts::sample_account, "api", R"({"sites/s2": {
        "sequence": [{"status": 429, "retry_after": 2}, {"status": 503, "retry_after_date": 3}, "close", 502]}})"));

    auto before_date = std::chrono::system_clock::now();
    std::vector<fetched> answers;
    // One after the other, since the order decides which item a request gets.
    for (int i = 0; i < 5; ++i) answers.push_back(fetch(api + "sites/s2"));

    EXPECT_EQ(answers[0].status, 429);
    EXPECT_EQ(header(answers[0], "Retry-After"), "2");
    EXPECT_EQ(answers[1].status, 503);
    // An HTTP date 3 s after the request arrived, rounded up to the second.
    time_t date = curl_getdate(header(answers[1], "Retry-After").c_str(), nullptr);
    // Whole seconds, cut down. A request at 100.2 s gives 103.2, rounded up to 104, while arrived
    // is 100; the range 103 to 105 leaves a second for the time spent on the first two fetches.
    time_t arrived = std::chrono::system_clock::to_time_t(before_date);
    EXPECT_GE(date, arrived + 3) << answers[1].headers;
    EXPECT_LE(date, arrived + 5) << answers[1].headers;
    // Closed without a TLS close_notify: seen as nothing received or as a broken receive.
    EXPECT_TRUE(answers[2].code == CURLE_GOT_NOTHING || answers[2].code == CURLE_RECV_ERROR) << answers[2].code;
    EXPECT_EQ(answers[2].status, 0);
    EXPECT_EQ(answers[3].status, 502);
    EXPECT_EQ(answers[4].status, 200);
    EXPECT_NE(answers[4].body.find("\"Intern\""), std::string::npos) << answers[4].body;

    std::vector<ts::logged_request> log = service.requests();
    ASSERT_EQ(log.size(), 5u);
    // The connection closed without an answer has no status, hence the optional: nullopt there
    // rather than 0.
    std::vector<std::optional<int>> statuses;
    for (const ts::logged_request& request : log) statuses.push_back(request.status);
    EXPECT_EQ(statuses, (std::vector<std::optional<int>>{429, 503, std::nullopt, 502, 200}));
    EXPECT_TRUE(log[2].closed);
    EXPECT_FALSE(log[4].closed);
    for (size_t i = 0; i < log.size(); ++i) {
        // fetch() opens a new connection for a request, so entry 0 belongs to connection 1 and
        // entry 4 to connection 5.
        EXPECT_EQ(log[i].connection, static_cast<int>(i) + 1);
        EXPECT_EQ(log[i].path, "/api/v2/sites/s2");
        if (i > 0) {
            EXPECT_GE(log[i].arrival, log[i - 1].arrival);
        }
    }
    EXPECT_EQ(service.tls_connections(), 5);

    // A rewind forgets the requests after the mark and starts the sequence where it stood.
    service.rewind();
    EXPECT_TRUE(service.requests().empty());
    // No mark was set in this test, so the rewind goes back to the load: the first scripted 429
    // comes again and connections count from 1.
    EXPECT_EQ(fetch(api + "sites/s2").status, 429);
    EXPECT_EQ(service.requests().at(0).connection, 1);
}

// Goes through the service's ways of treating If-None-Match and If-Modified-Since: the normal one,
// then "none", "changing_etag" and "ignore", with a new load before each.
TEST(FakeService, ConditionalRequestsAsServersAnswerThem) {
    const std::string file = ts::files_origin + "/c/a.png";
    // An empty name leaves the "conditional" member out, which gives the normal behaviour; another
    // name is wrapped in quotes because with_member() expects finished JSON.
    auto account_with = [](const std::string& conditional) {
        std::string account = ts::with_member(ts::sample_account, "files", R"({"/c/a.png": {"body": "AAAA"}})");
        return conditional.empty() ? account : ts::with_member(account, "conditional", "\"" + conditional + "\"");
    };
    auto get = [&](std::vector<std::string> headers = {}) {
        fetch_options options;
        options.headers = std::move(headers);
        return fetch(file, options);
    };
    // One day after the file's Last-Modified date; the next one is a single second before it, so
    // the comparison is checked close to its edge.
    const std::string later = "If-Modified-Since: Thu, 02 Jan 2025 00:00:00 GMT";
    const std::string earlier = "If-Modified-Since: Tue, 31 Dec 2024 23:59:59 GMT";

    ts::load_service(account_with(""));
    fetched full = get();
    std::string tag = header(full, "ETag");
    EXPECT_EQ(full.status, 200);
    // A strong tag starts with its quote. The table below puts W/ in front itself to make the weak
    // form.
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(header(full, "Last-Modified"), "Wed, 01 Jan 2025 00:00:00 GMT");
    struct row {
        std::vector<std::string> headers;
        long status;
    };
    const row normal[] = {
        {{"If-None-Match: " + tag}, 304},
        {{"If-None-Match: \"other\", W/" + tag}, 304},  // weak comparison, any of a list
        {{"If-None-Match: *"}, 304},
        {{"If-None-Match: \"other\""}, 200},
        {{later}, 304},
        {{"If-Modified-Since: Wed, 01 Jan 2025 00:00:00 GMT"}, 304},
        {{earlier}, 200},
        {{"If-Modified-Since: yesterday"}, 200},
        {{"If-None-Match: \"other\"", later}, 200},  // If-None-Match decides
        {{"If-None-Match: " + tag, earlier}, 304},
    };
    // The failure message names a row by its first header, so a row needs at least one.
    for (const row& r : normal) {
        fetched got = get(r.headers);
        EXPECT_EQ(got.status, r.status) << r.headers.front();
        // A 304 carries no body but must repeat the tag.
        if (got.status == 304) {
            EXPECT_EQ(got.body_bytes, 0u);
            EXPECT_EQ(header(got, "ETag"), tag);
        }
    }
    std::vector<ts::logged_request> log = ts::shared_service().requests();
    // The plain request and the ten rows. Entry 0 is the plain one, so entry 9 is the ninth row,
    // with both headers.
    ASSERT_EQ(log.size(), 11u);
    EXPECT_FALSE(log[0].if_none_match);
    EXPECT_EQ(log[9].if_none_match, "\"other\"");
    // "If-Modified-Since: " is 19 characters long; the log holds just the value.
    EXPECT_EQ(log[9].if_modified_since, later.substr(19));

    // A changed body is a new tag.
    ts::load_service(ts::with_member(ts::sample_account, "files", R"({"/c/a.png": {"body": "BBBB"}})"));
    EXPECT_NE(header(get(), "ETag"), tag);
    EXPECT_EQ(get({"If-None-Match: " + tag}).status, 200);

    ts::load_service(account_with("none"));
    // Even "*", which matches whatever tag there is, must bring the full body here.
    fetched bare = get({"If-None-Match: *", later});
    EXPECT_EQ(bare.status, 200);
    EXPECT_EQ(header(bare, "ETag"), "");
    EXPECT_EQ(header(bare, "Last-Modified"), "");

    ts::load_service(account_with("changing_etag"));
    fetched first = get();
    // The date alone would give 304, but If-None-Match takes precedence and its tag is out of date
    // by now.
    fetched second = get({"If-None-Match: " + header(first, "ETag"), later});
    EXPECT_EQ(second.status, 200);
    EXPECT_NE(header(second, "ETag"), header(first, "ETag"));
    EXPECT_EQ(header(second, "Last-Modified"), "Wed, 01 Jan 2025 00:00:00 GMT");
    EXPECT_EQ(get({later}).status, 304);  // the date alone still matches

    ts::load_service(account_with("ignore"));
    fetched ignored = get({"If-None-Match: " + tag, later});
    EXPECT_EQ(ignored.status, 200);
    // Same body, same tag as in the first load: the tag follows the content, not the load.
    EXPECT_EQ(header(ignored, "ETag"), tag);
    EXPECT_EQ(ignored.body, "AAAA");
}

TEST(FakeService, DelayedAnswerComesAfterALaterOne) {
    ts::fake_service& service = ts::load_service(ts::with_member(
        ts::sample_account, "files", R"({"/slow.png": {"body": "slow", "delay_ms": 1500}, "/fast.png": {"body": "fast"}})"));

    // A thread of its own, so that the fast request can overtake this one while its answer is held
    // back.
    auto slow = std::async(std::launch::async, [] { return fetch(ts::files_origin + "/slow.png"); });
    // Fixes the order of arrival. Without this wait the fast request could reach the service
    // first, and the log checks below would fail by chance.
    ASSERT_TRUE(service.wait_for_request("^/slow\\.png$", std::chrono::seconds(10)));
    fetched fast = fetch(ts::files_origin + "/fast.png");
    fetched late = slow.get();

    EXPECT_EQ(fast.body, "fast");
    EXPECT_EQ(late.body, "slow");
    EXPECT_LT(fast.done, late.done);
    std::vector<ts::logged_request> log = service.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, "/slow.png");
    EXPECT_LT(log[0].arrival, log[1].arrival);
    // No logged path matches, so the call has to give up by itself after 50 ms.
    EXPECT_FALSE(service.wait_for_request("never", std::chrono::milliseconds(50)));
}

// The scripted 429 for sites/1 opens the window, and the next request, to a path with no script,
// is refused because of it.
TEST(FakeService, RateLimitAnswers429UntilTheWindowAfterTheLast429HasPassed) {
    ts::fake_service& service = ts::load_service(ts::with_member(
        ts::with_member(ts::sample_account, "rate_limit", R"({"window_ms": 1500, "retry_after": 1})"), "api",
        R"({"sites/1": {"sequence": [429]}})"));

    EXPECT_EQ(fetch(api + "sites").status, 200);
    EXPECT_EQ(fetch(api + "sites/1").status, 429);
    fetched limited = fetch(api + "sites/s2");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(header(limited, "Retry-After"), "1");
    // Outlasts the 1500 ms window, counted from the 429 just received, by 200 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    // The rate limit used no sequence item: the one 429 of sites/1 is spent.
    EXPECT_EQ(fetch(api + "sites/1").status, 200);
    EXPECT_EQ(service.requests().size(), 4u);
}

TEST(FakeService, HostileBodies) {
    ts::load_service(ts::with_member(ts::sample_account, "files", R"({
        "/bomb.gz": {"gzip_bomb_mib": 64},
        "/endless": {"body": "chunk", "endless": true},
        "/trickle": {"body": "abcd", "trickle_ms": 100}})"));

    fetched raw = fetch(ts::files_origin + "/bomb.gz");
    EXPECT_EQ(header(raw, "Content-Encoding"), "gzip");
    // Less than 1 MiB on the wire, although the same body inflates to 64 MiB, or 67,108,864 bytes,
    // below.
    EXPECT_LT(raw.body_bytes, 1u << 20);
    fetched inflated = fetch(ts::files_origin + "/bomb.gz", {.decode = true, .keep_at_most = 16});
    EXPECT_EQ(inflated.code, CURLE_OK);
    EXPECT_EQ(inflated.body_bytes, 64u << 20);

    // The body has no end, so stop_after cuts it off after 4 MiB; the write error is therefore the
    // expected result.
    fetched endless = fetch(ts::files_origin + "/endless", {.keep_at_most = 10, .stop_after = 4 << 20});
    EXPECT_EQ(endless.code, CURLE_WRITE_ERROR);
    EXPECT_EQ(header(endless, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(endless.body, "chunkchunk");

    auto start = steady_clock::now();
    fetched trickle = fetch(ts::files_origin + "/trickle");
    EXPECT_EQ(trickle.body, "abcd");
    // Four bytes with 100 ms for each.
    EXPECT_GE(trickle.done - start, std::chrono::milliseconds(400));
}

// fetch() trusts the CA in test_ca_dir() alone, so certificates made by another CA must fail
// verification. The second load shows that the other folder was not kept.
TEST(FakeService, OtherCertificatesForOneLoad) {
    std::string other_ca = ts::make_temp_dir();
    ts::make_certificates(other_ca);
    ts::load_service(ts::sample_account, other_ca);
    EXPECT_EQ(fetch(api + "sites").code, CURLE_PEER_FAILED_VERIFICATION);
    ts::load_service(ts::sample_account);
    EXPECT_EQ(fetch(api + "sites").status, 200);
}

TEST(Harness, StartedExporterIsSignalledWhileItWaitsForAnAnswer) {
    // The 20 s delay holds the exporter in the middle of a request, long enough for the limit
    // check and the signal.
    ts::fake_service& service =
        ts::load_service(ts::with_member(ts::sample_account, "api", R"({"sites/1": {"delay_ms": 20000}})"));
    std::string home = ts::make_temp_dir();

    ts::run_options limited;
    if (ts::address_space_can_be_limited) limited.address_space_limit = 3ull << 30;

    ts::exporter_process exporter = ts::start_exporter(ts::sample_credentials, home, limited);
    ASSERT_TRUE(service.wait_for_request("^/api/v2/sites/1$"));
    std::ifstream limits("/proc/" + std::to_string(exporter.pid) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max address space", 0) != 0) {}
    if (ts::address_space_can_be_limited) {
        // 3 << 30 is 3221225472. The spaces around it make sure that a whole column matches, not
        // part of a longer number.
        EXPECT_NE(line.find(" 3221225472 "), std::string::npos) << line;
    }
    ts::send_signal(exporter, SIGKILL);
    ts::run_result result = ts::wait_for_end(exporter);

    // SIGKILL is 9, so the status is 137, as a shell would report it.
    EXPECT_EQ(result.status, 128 + SIGKILL);
    EXPECT_EQ(ts::lines_of(result.out).at(1), "> Pulling sites");
}

TEST(Harness, TerminalAndEnvironment) {
    // (Wine makes a terminal a Windows console, which writes escape sequences of its own.)
    SKIP_UNLESS_POSIX_EXPORTER("pseudo-terminals");
    ts::load_service(ts::sample_account);
    std::string home = ts::make_temp_dir();
    std::string other_home = ts::make_temp_dir();
    ts::run_options options;
    options.terminal = true;
    // Overrides the HOME that run_exporter derives from home. The end of the test checks that the
    // export went to this folder and that home stayed empty.
    options.env = {"HOME=" + other_home};
    std::vector<std::string> args = ts::sample_credentials;
    args.insert(args.end(), {"-s", "s2"});

    ts::run_result on_terminal = ts::run_exporter(args, home, options);

    EXPECT_EQ(on_terminal.status, 0) << on_terminal.err;
    // Raw terminal: the lines arrive as written, without carriage returns added.
    EXPECT_EQ(ts::lines_of(on_terminal.out).at(1), "> Pulling sites");
    EXPECT_EQ(on_terminal.out.find('\r'), std::string::npos);
    EXPECT_TRUE(ts::read_tree(home).empty());
    EXPECT_EQ(ts::read_tree(other_home).count("s2/2000.html"), 1u);
}

// Between its two runs run_exporter puts the scratch folder back: entries without permission, a
// read-only folder, links and times must come back as they were.
TEST(Harness, DoubleRunPutsTheScratchFolderBackAsItWas) {
    ts::load_service(ts::sample_account);
    std::string root = ts::make_temp_dir();
    ts::write_files(root, {{"closed/secret", "s"}, {"readonly/file", "f"}, {"old.txt", "old"}});
    // The target does not exist, so putting the link back works only if the link itself is handled
    // and not what it points to.
    std::filesystem::create_symlink("nowhere", root + "/dangling");
    // Access time first, then modification time. The odd nanoseconds would show a restore that
    // keeps whole seconds only.
    const decltype(stat::st_mtim) old_times[2] = {{1000000000, 5}, {1000000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/old.txt").c_str(), old_times, 0), 0);
    const std::vector<std::pair<std::string, mode_t>> modes = {
        {"closed/secret", 0}, {"closed", 0}, {"readonly/file", 0444}, {"readonly", 0555}};
    for (const auto& [path, mode] : modes) ASSERT_EQ(::chmod((root + "/" + path).c_str(), mode), 0) << path;
    std::vector<std::string> args = ts::sample_credentials;
    // The output lies inside the scratch folder, so what the first run wrote has to be gone before
    // the second one starts.
    args.insert(args.end(), {"-s", "s2", "-o", root + "/out"});

    ts::run_result result = ts::run_exporter(args, root);

    EXPECT_EQ(result.status, 0) << result.out;
    for (const auto& [path, mode] : modes) {
        struct stat info {};
        ASSERT_EQ(::lstat((root + "/" + path).c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 07777, mode) << path;
    }
    struct stat old {};
    ASSERT_EQ(::stat((root + "/old.txt").c_str(), &old), 0);
    EXPECT_EQ(old.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(old.st_mtim.tv_nsec, 123456789);
    for (const auto& [path, mode] : modes) ::chmod((root + "/" + path).c_str(), 0700);
    // In read_tree()'s notation: folders end in "/" and have no bytes, a link shows its target
    // after "-> ", and the marker file counts as empty.
    EXPECT_EQ(ts::read_tree(root), (std::map<std::string, std::string>{{"closed/", ""},
                                                                       {"closed/secret", "s"},
                                                                       {"readonly/", ""},
                                                                       {"readonly/file", "f"},
                                                                       {"old.txt", "old"},
                                                                       {"dangling", "-> nowhere"},
                                                                       {"out/", ""},
                                                                       {"out/s2/", ""},
                                                                       {"out/s2/.folvane-export", ""},
                                                                       {"out/s2/2000.html", ts::page_2000}}));
}

}  // namespace
