// Busy services end to end: answers that ask the exporter to come back later, closed connections,
// a service that limits the account as a whole, and the summary line on standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "service/build_constants.h"
#include "support/harness.h"
#include "support/sample_account.h"

namespace ts = folvane::testing_support;

namespace {

using tree = std::map<std::string, std::string>;

const std::string F = ts::files_origin;
const std::string api = "https://" + ts::api_host + "/api/v2/";

// A second of the back-offs between attempts as the test build keeps it; the announcements name
// the seconds of a real run.
const double backoff_second = folvane::service::backoff_second_milliseconds / 1000.0;

// The sample account's article a-1001 (site 1, manual 10, chapter 100), second in the walk.
const std::string busy_endpoint = "sites/1/articles/a-1001";

// A download with a space, a letter beyond ASCII and a fragment: it is requested percent-encoded
// and without the fragment, and the announcement of a new attempt names what was requested.
const std::string image_url = F + "/busy/a b\u00e9.png#top";
const std::string image_path = "/busy/a%20b%C3%A9.png";

// One site, manual, chapter and article whose page shows the image above.
std::string download_account(const std::string& file_behaviour) {
    return R"({"account": "acme", "user": "ardlow", "password": "trombacule",
      "sites": [{"id": 1, "title": "S", "manuals": [{"id": 10, "title": "M", "chapters": [
        {"id": 100, "title": "C", "articles": [
          {"id": 1000, "title": "A", "html_body": "<img src=\")" + image_url + R"(\">",
           "content_blocks": [{"type": "ImageContent", "url": ")" + image_url + R"("}]}]}]}]}],
      "files": {")" + image_path + R"(": {"body": "PNG")" + file_behaviour + "}}}";
}

const std::vector<std::string> download_walk_lines = {
    ts::plain_warning,
    "> Pulling sites",
    "> {'sites': [{'id': 1, 'title': 'S'}]}",
    ">> Processing site: S",
    ">>> Processing manual: M",
    ">>>> Processing chapter: C",
    ">>>>> Processing article: A",
    ">>>>>> Processing ImageContent: " + image_url,
};

std::vector<std::string> retry_lines(const std::string& err) {
    std::vector<std::string> lines;
    for (const std::string& line : ts::lines_of(err))
        if (line.find(", trying again in ") != std::string::npos) lines.push_back(line);
    return lines;
}

std::vector<ts::logged_request> requests_for(const ts::fake_service& service, const std::string& path) {
    std::vector<ts::logged_request> found;
    for (const ts::logged_request& request : service.requests())
        if (request.path == path) found.push_back(request);
    return found;
}

// The last line of standard error, where the summary stands.
std::string last_line(const std::string& text) {
    std::vector<std::string> lines = ts::lines_of(text);
    return lines.empty() ? "" : lines.back();
}

struct BusyE2e : ::testing::Test {
    std::string root = ts::make_temp_dir();
    std::string out = root + "/out";

    ts::run_result export_all(const std::vector<std::string>& extra = {}, const ts::run_options& options = {}) {
        std::vector<std::string> args = ts::sample_credentials;
        args.insert(args.end(), {"-o", out});
        args.insert(args.end(), extra.begin(), extra.end());
        return ts::run_exporter(args, root, options);
    }
};

// --- answers tried again, and how often ---

struct busy_case {
    std::string name;
    bool download;                 // the sequence is the image's, else the article a-1001's
    std::string sequence;          // the fake's sequence items, as JSON
    int status;
    std::string outcome;           // the line after the walk's lines up to the busy request; "" when it went through
    std::vector<std::string> retries;  // announcements, "@" standing for the address requested
    size_t requests;               // of the busy address
};

void PrintTo(const busy_case& c, std::ostream* os) { *os << c.name; }

struct BusyAnswers : BusyE2e, ::testing::WithParamInterface<busy_case> {};

TEST_P(BusyAnswers, AreTriedAgainAsAnnouncedAndTheResultIsThatOfAQuietService) {
    const busy_case& c = GetParam();
    std::string sequence = R"("sequence": )" + c.sequence;
    ts::fake_service& service =
        ts::load_service(c.download ? download_account(", " + sequence)
                                    : ts::with_member(ts::sample_account, "api",
                                                      R"({")" + busy_endpoint + R"(": {)" + sequence + "}}"));

    ts::run_result result = export_all();

    std::string address = c.download ? F + image_path : api + busy_endpoint;
    std::vector<std::string> expected_retries;
    for (std::string line : c.retries) expected_retries.push_back(line.replace(line.find('@'), 1, address));
    EXPECT_EQ(retry_lines(result.err), expected_retries) << result.err;
    EXPECT_EQ(requests_for(service, c.download ? image_path : "/api/v2/" + busy_endpoint).size(), c.requests);
    EXPECT_EQ(result.status, c.status) << result.out;

    std::vector<std::string> lines =
        c.download ? download_walk_lines
                   : std::vector<std::string>(ts::sample_walk_lines.begin(), ts::sample_walk_lines.begin() + 8);
    if (c.outcome.empty()) {
        // Exactly the export of a service that answered at once.
        if (!c.download) lines = ts::sample_walk_lines;
        EXPECT_EQ(result.out, ts::text_of(lines));
        EXPECT_EQ(ts::read_tree(out),
                  c.download ? (tree{{"1/", ""},
                                     {"1/.folvane-export", ""},
                                     {"1/1000.html", "<img src=\"images/a b\u00e9.png#top\">"},
                                     {"1/images/", ""},
                                     {"1/images/a b\u00e9.png#top", "PNG"}})
                             : ts::whole_sample_by_id);
    } else {
        lines.push_back(c.outcome);
        EXPECT_EQ(result.out, ts::text_of(lines));
        if (c.download) {
            // The run goes on without the file; the page keeps the remote address.
            EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""},
                                                {"1/.folvane-export", ""},
                                                {"1/1000.html", "<img src=\"" + image_url + "\">"},
                                                {"1/images/", ""}}));
        } else {
            EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""}, {"1/.folvane-export", ""}, {"1/1000.html", ts::page_1000}}));
        }
    }
    // Every new attempt is counted in the summary.
    std::string count = std::to_string(c.retries.size()) + (c.retries.size() == 1 ? " retry," : " retries,");
    EXPECT_NE(last_line(result.err).find(", " + count), std::string::npos) << result.err;
}

const std::string six_busy = R"([{"status": 503, "retry_after": 0}, {"status": 503, "retry_after": 0},
    {"status": 503, "retry_after": 0}, {"status": 503, "retry_after": 0}, {"status": 503, "retry_after": 0},
    {"status": 503, "retry_after": 0}])";
const std::vector<std::string> five_announced(5, "Warn: Status 503, trying again in 0 s: @");

INSTANTIATE_TEST_SUITE_P(
    E2e, BusyAnswers,
    ::testing::Values(
        busy_case{"Api429TwiceThenAnswered",
                  false,
                  R"([{"status": 429, "retry_after": 0}, {"status": 429, "retry_after": 0}])",
                  0,
                  "",
                  {"Warn: Status 429, trying again in 0 s: @", "Warn: Status 429, trying again in 0 s: @"},
                  3},
        busy_case{"Download429TwiceThenAnswered",
                  true,
                  R"([{"status": 429, "retry_after": 0}, {"status": 429, "retry_after": 0}])",
                  0,
                  "",
                  {"Warn: Status 429, trying again in 0 s: @", "Warn: Status 429, trying again in 0 s: @"},
                  3},
        // A date already past asks for no wait.
        busy_case{"ApiDateInThePast",
                  false,
                  R"([{"status": 503, "retry_after_date": -30}])",
                  0,
                  "",
                  {"Warn: Status 503, trying again in 0 s: @"},
                  2},
        // Five new attempts at most; then the last answer counts as usual.
        busy_case{"ApiSixTimesBusy", false, six_busy, 2, "Error connecting to server (503)", five_announced, 6},
        busy_case{"DownloadSixTimesBusy", true, six_busy, 0, "Warn: Download failed (503): " + image_url,
                  five_announced, 6},
        // A wait beyond two minutes is not waited for: that answer counts at once.
        busy_case{"ApiRetryAfterOver120s",
                  false,
                  R"([{"status": 429, "retry_after": 121}])",
                  2,
                  "Error connecting to server (429)",
                  {},
                  1},
        busy_case{"ApiRetryAfterDateOver120s",
                  false,
                  R"([{"status": 503, "retry_after_date": 200}])",
                  2,
                  "Error connecting to server (503)",
                  {},
                  1},
        busy_case{"DownloadRetryAfterOver120s",
                  true,
                  R"([{"status": 502, "retry_after": 121}])",
                  0,
                  "Warn: Download failed (502): " + image_url,
                  {},
                  1},
        busy_case{"Api500IsNotBusy", false, "[500]", 2, "Error connecting to server (500)", {}, 1},
        busy_case{"Download404IsNotBusy", true, "[404]", 0, "Warn: Download failed (404): " + image_url, {}, 1},
        // The image is the first request to its host: the close happens on a fresh connection, which
        // the client never resends by itself.
        busy_case{"DownloadConnectionClosedWithoutAnswer",
                  true,
                  R"(["close"])",
                  0,
                  "",
                  {"Warn: No answer, trying again in 1 s: @"},
                  2}),
    [](const ::testing::TestParamInfo<busy_case>& info) { return info.param.name; });

// The very first request goes out on a fresh connection, so its close reaches the exporter itself
// (a close on a reused connection is first sent again by the client library, unseen). The second
// is one of the back-offs: the test build's is shorter.
TEST_F(BusyE2e, ConnectionClosedWithoutAnswerIsTriedAgainAfterASecond) {
    ts::fake_service& service =
        ts::load_service(ts::with_member(ts::sample_account, "api", R"({"sites": {"sequence": ["close"]}})"));

    ts::run_result result = export_all();

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, ts::text_of(ts::sample_walk_lines));
    EXPECT_EQ(ts::read_tree(out), ts::whole_sample_by_id);
    EXPECT_EQ(retry_lines(result.err),
              (std::vector<std::string>{"Warn: No answer, trying again in 1 s: " + api + "sites"}));
    std::vector<ts::logged_request> attempts = requests_for(service, "/api/v2/sites");
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_TRUE(attempts[0].closed);
    EXPECT_GE(attempts[1].arrival - attempts[0].arrival, 0.9 * backoff_second);
}

// Without a usable Retry-After the waits are 1 s, then 2 s (back-off seconds).
TEST_F(BusyE2e, WithoutUsableRetryAfterTheWaitsDouble) {
    ts::fake_service& service = ts::load_service(ts::with_member(
        ts::sample_account, "api",
        R"({")" + busy_endpoint + R"(": {"sequence": [{"status": 502, "headers": {"Retry-After": "soon"}}, 504]}})"));

    ts::run_result result = export_all();

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, ts::text_of(ts::sample_walk_lines));
    EXPECT_EQ(ts::read_tree(out), ts::whole_sample_by_id);
    EXPECT_EQ(retry_lines(result.err),
              (std::vector<std::string>{"Warn: Status 502, trying again in 1 s: " + api + busy_endpoint,
                                        "Warn: Status 504, trying again in 2 s: " + api + busy_endpoint}));
    std::vector<ts::logged_request> attempts = requests_for(service, "/api/v2/" + busy_endpoint);
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_GE(attempts[1].arrival - attempts[0].arrival, 0.9 * backoff_second);
    EXPECT_GE(attempts[2].arrival - attempts[1].arrival, 1.9 * backoff_second);
}

TEST_F(BusyE2e, RetryAfterAsADateIsWaitedFor) {
    ts::fake_service& service = ts::load_service(ts::with_member(
        ts::sample_account, "api", R"({")" + busy_endpoint + R"(": {"sequence": [{"status": 429, "retry_after_date": 1}]}})"));

    ts::run_result result = export_all();

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, ts::text_of(ts::sample_walk_lines));
    EXPECT_EQ(ts::read_tree(out), ts::whole_sample_by_id);
    // An HTTP date has whole seconds: the fake names the whole second at or after one second past
    // the request, and the answer's arrival falls somewhere in an earlier second, so the distance
    // between the two is 1 or 2 s depending on where in its second the request came.
    std::vector<std::string> lines = retry_lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_TRUE(lines[0] == "Warn: Status 429, trying again in 1 s: " + api + busy_endpoint ||
                lines[0] == "Warn: Status 429, trying again in 2 s: " + api + busy_endpoint)
        << lines[0];
    std::vector<ts::logged_request> attempts = requests_for(service, "/api/v2/" + busy_endpoint);
    ASSERT_EQ(attempts.size(), 2u);
    double waited = attempts[1].arrival - attempts[0].arrival;
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.5);
}

// Failures other than busy answers are not tried again: a refused connection and a certificate
// that does not verify.
TEST_F(BusyE2e, RefusedConnectionsAndCertificateFailuresAreNotTriedAgain) {
    std::string refused = "https://refused.localhost:1/r.png";
    std::string account = R"({"account": "acme", "user": "ardlow", "password": "trombacule",
      "sites": [{"id": 1, "title": "S", "manuals": [{"id": 10, "title": "M", "chapters": [
        {"id": 100, "title": "C", "articles": [
          {"id": 1000, "title": "A", "html_body": "",
           "content_blocks": [{"type": "ImageContent", "url": ")" + refused + R"("}]}]}]}]}]})";
    ts::load_service(account);

    ts::run_result result = export_all();

    EXPECT_EQ(result.status, 0) << result.out;
    std::vector<std::string> lines = ts::lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Warn: Download failed: ", 0), 0u) << lines.back();
    EXPECT_TRUE(retry_lines(result.err).empty()) << result.err;

    std::string other_ca = ts::make_temp_dir();
    ts::make_certificates(other_ca);
    ts::load_service(ts::sample_account, other_ca);

    ts::run_result untrusted = export_all();

    EXPECT_EQ(untrusted.status, 2);
    lines = ts::lines_of(untrusted.out);
    ASSERT_EQ(lines.size(), 3u) << untrusted.out;
    EXPECT_EQ(lines[2].rfind("Error connecting to server: ", 0), 0u) << lines[2];
    EXPECT_TRUE(retry_lines(untrusted.err).empty()) << untrusted.err;
}

// --- a service that limits the account as a whole ---

// One site, one manual, three chapters of ten articles: many requests in flight at once.
std::string larger_account() { return ts::chapters_account(3, 10); }

TEST_F(BusyE2e, RateLimitedServiceHoldsBackNewRequestsAfterA429) {
    ts::load_service(larger_account());
    ts::run_result quiet = export_all({"-j", "1"});
    ASSERT_EQ(quiet.status, 0) << quiet.out;
    tree quiet_tree = ts::read_tree(out);
    ASSERT_EQ(quiet_tree.size(), 32u);  // the folder, its marker and 30 pages
    std::filesystem::remove_all(out);

    // The first chapter's list answers 429 once; from then on every API request that comes less
    // than 200 ms after the last 429 gets one too.
    ts::fake_service& service = ts::load_service(ts::with_member(
        ts::with_member(larger_account(), "rate_limit", R"({"window_ms": 200})"), "api",
        R"({"sites/1/chapters/101": {"sequence": [{"status": 429, "retry_after": 1}]}})"));

    ts::run_result limited = export_all({"-j", "8"});

    EXPECT_EQ(limited.status, 0) << limited.out;
    EXPECT_EQ(limited.out, quiet.out);
    EXPECT_EQ(ts::read_tree(out), quiet_tree);
    long busy = 0;
    for (const ts::logged_request& request : service.requests())
        if (request.status == 429) ++busy;
    // Held back, only what was already in flight when the first 429 came (eight at most, those
    // still connecting included) can meet the limit; sent on regardless, nearly every request of
    // the walk would, each 429 opening the window again.
    EXPECT_GE(busy, 1);
    EXPECT_LE(busy, 8) << limited.err;
    EXPECT_EQ(static_cast<long>(retry_lines(limited.err).size()), busy);
}

// --- the summary line ---

TEST_F(BusyE2e, SummaryEndsEveryRunThatReachedTheWalk) {
    ts::load_service(ts::sample_account);

    ts::run_result done = export_all();

    EXPECT_EQ(done.status, 0);
    EXPECT_TRUE(std::regex_match(done.err, std::regex("Exported 2 sites, 3 manuals, 4 articles: 4 pages, 0 files "
                                                      "\\(0 bytes\\), 0 pages and 0 files unchanged, 0 downloads failed, 0 retries, "
                                                      "[0-9.]+ (bytes?|KiB|MiB) received, in "
                                                      "[0-9]+\\.[0-9] s\\.\n")))
        << done.err;

    ts::load_service(ts::with_raw_answers(ts::sample_account, {{busy_endpoint, 500, "{}"}}));

    ts::run_result stopped = export_all();

    EXPECT_EQ(stopped.status, 2);
    EXPECT_TRUE(std::regex_match(stopped.err,
                                 std::regex("Stopped at article a-1001 \\(site 1, manual 10, chapter 100\\) after 1 "
                                            "site, 1 manual, 2 articles: 1 page, 0 files \\(0 bytes\\), 1 page and 0 files "
                                            "unchanged, 0 downloads failed, 0 retries, [0-9.]+ (bytes?|KiB|MiB) received, in [0-9]+\\.[0-9] s\\.\n")))
        << stopped.err;
}

TEST_F(BusyE2e, SummaryCountsFilesAndFailedDownloads) {
    ts::load_service(download_account(""));

    ts::run_result done = export_all();

    EXPECT_EQ(done.status, 0);
    EXPECT_TRUE(std::regex_match(done.err, std::regex("Exported 1 site, 1 manual, 1 article: 1 page, 1 file "
                                                      "\\(3 bytes\\), 0 pages and 0 files unchanged, 0 downloads failed, 0 retries, "
                                                      "[0-9.]+ (bytes?|KiB|MiB) received, in "
                                                      "[0-9]+\\.[0-9] s\\.\n")))
        << done.err;

    ts::load_service(download_account(R"(, "status": 404)"));

    ts::run_result failed = export_all();

    EXPECT_EQ(failed.status, 0);
    EXPECT_TRUE(std::regex_match(failed.err, std::regex("Exported 1 site, 1 manual, 1 article: 1 page, 0 files "
                                                        "\\(0 bytes\\), 0 pages and 0 files unchanged, 1 download failed, 0 retries, "
                                                      "[0-9.]+ (bytes?|KiB|MiB) received, in "
                                                        "[0-9]+\\.[0-9] s\\.\n")))
        << failed.err;
}

struct early_end_case {
    std::string name;
    std::vector<std::string> extra;
    int status;
};

void PrintTo(const early_end_case& c, std::ostream* os) { *os << c.name; }

struct SummaryBeforeTheWalk : BusyE2e, ::testing::WithParamInterface<early_end_case> {};

TEST_P(SummaryBeforeTheWalk, IsNotPrinted) {
    ts::fake_service& service = ts::load_service(ts::sample_account);

    ts::run_result result = export_all(GetParam().extra);

    EXPECT_EQ(result.status, GetParam().status) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(service.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(E2e, SummaryBeforeTheWalk,
                         ::testing::Values(early_end_case{"BadOption", {"-j", "0"}, 2},
                                           early_end_case{"UnknownOption", {"--colour"}, 2},
                                           early_end_case{"MissingTemplateFolder", {"-t", "/nonexistent/tpl"}, 1}),
                         [](const ::testing::TestParamInfo<early_end_case>& info) { return info.param.name; });

}  // namespace
