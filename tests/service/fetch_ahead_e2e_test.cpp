// Requests in flight end to end: answers that arrive out of order, stops at every level, and the
// same export whatever -j is. Every run_exporter call below already runs the export with -j 8 and
// with -j 1 and fails on any difference of status, printed lines or files; these cases make the
// differences likely if there were any.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/harness.h"

namespace ts = folvane::testing_support;

namespace {

using tree = std::map<std::string, std::string>;

const std::string F = ts::files_origin;

// Site 1 with manuals 10 and 11; each manual two chapters of three articles; every article an
// image of its own, an attachment named doc.pdf like every other (so later ones overwrite earlier
// ones in a plain export), and its page referring to both. Article 1101 is listed twice; article
// 1102's image is gone (404); 1103 has an address that is never fetched.
std::string account_json(const std::string& extra = "") {
    std::string sites = R"({"account": "acme", "user": "ardlow", "password": "trombacule", "sites": [{"id": 1, "title": "S", "manuals": [)";
    std::string files = "{";
    for (int m = 10; m <= 11; ++m) {
        if (m != 10) sites += ", ";
        sites += R"({"id": )" + std::to_string(m) + R"(, "title": "M)" + std::to_string(m) + R"(", "chapters": [)";
        for (int c = 0; c < 2; ++c) {
            int chapter = m * 10 + c;
            if (c != 0) sites += ", ";
            sites += R"({"id": )" + std::to_string(chapter) + R"(, "title": "C)" + std::to_string(chapter) +
                     R"(", "articles": [)";
            for (int a = 0; a < 3; ++a) {
                std::string id = std::to_string(chapter * 10 + a);
                std::string image = F + "/i/" + id + "/pic.png";
                std::string doc = F + "/d/" + id + "/doc.pdf";
                if (a != 0) sites += ", ";
                std::string blocks = R"([{"type": "ImageContent", "url": ")" + image +
                                     R"("}, {"type": "AttachmentContent", "url": ")" + doc + R"("})";
                if (id == "1103") blocks += R"(, {"type": "ImageContent", "url": "ftp://h/x.png"})";
                blocks += "]";
                std::string article = R"({"id": )" + id + R"(, "title": "A)" + id + R"(", "html_body": "<img src=\")" +
                                      image + R"(\"><a href=\")" + doc + R"(\">)" + id + R"(</a>", "content_blocks": )" +
                                      blocks + "}";
                sites += article;
                if (id == "1101") sites += ", " + article;
                if (files.size() > 1) files += ", ";
                files += "\"/i/" + id + "/pic.png\": " +
                         (id == "1102" ? std::string(R"({"status": 404})") : R"({"body": "image )" + id + "\"}");
                files += ", \"/d/" + id + R"(/doc.pdf": {"body": "doc )" + id + "\"}";
            }
            sites += "]}";
        }
        sites += "]}";
    }
    sites += "]}]";
    files += "}";
    return sites + R"(, "files": )" + files + extra + "}";
}

// The first articles and their files answer late, so that later ones arrive first when requests
// are in flight together.
const std::string late_early_answers = R"(, "api": {"sites/1/manuals/10": {"delay_ms": 250},
    "sites/1/chapters/100": {"delay_ms": 200}, "sites/1/articles/1000": {"delay_ms": 300},
    "sites/1/articles/1001": {"delay_ms": 150}})";

std::string with_late_files(const std::string& account) {
    // The file entries get a delay of their own.
    std::string late = account;
    for (const char* path : {"\"/i/1000/pic.png\": {", "\"/d/1000/doc.pdf\": {", "\"/i/1010/pic.png\": {"}) {
        std::size_t at = late.find(path);
        if (at != std::string::npos) late.insert(at + std::string(path).size(), R"("delay_ms": 300, )");
    }
    return late;
}

struct FetchAheadE2e : ::testing::Test {
    std::string root = ts::make_temp_dir();
    std::string out = root + "/out";
    std::string tpl = root + "/tpl";

    ts::run_result export_with(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-o", out};
        args.insert(args.end(), extra.begin(), extra.end());
        return ts::run_exporter(args, root);
    }

    void write_template() {
        ts::write_files(tpl, {{"@article/@article.html", "<h1>{{title}}</h1>{{html}}"},
                              {"@article/@article.json", "{{json}}"},
                              {"@toc.html", "<h1>{{title}}</h1>{{chapter}}<h2>{{title}}</h2>{{article}}"
                                            "<a href=\"{{link}}\">{{title}}</a>{{article}}{{chapter}}"},
                              {"files/@attachments", ""}});
    }
};

TEST_F(FetchAheadE2e, AnswersOutOfOrderGiveThePlainExportOfOneAtATime) {
    ts::load_service(with_late_files(account_json(late_early_answers)));

    ts::run_result result = export_with({});

    ASSERT_EQ(result.status, 0) << result.out;
    std::vector<std::string> lines = ts::lines_of(result.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ">>>>> Processing article: A1101"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Warn: Download failed (404): " + F + "/i/1102/pic.png"), 1);
    tree site = ts::read_tree(out + "/1");
    EXPECT_EQ(site["attachments/doc.pdf"], "doc 1112");  // the last article's, written last
    EXPECT_EQ(site["images/pic.png"], "image 1112");
    EXPECT_EQ(site["1000.html"], "<img src=\"images/pic.png\"><a href=\"attachments/doc.pdf\">1000</a>");
    EXPECT_EQ(site.count("1102.html"), 1u);
}

TEST_F(FetchAheadE2e, AnswersOutOfOrderGiveTheTemplateExportOfOneAtATime) {
    write_template();
    ts::load_service(with_late_files(account_json(late_early_answers)));

    ts::run_result result = export_with({"-t", tpl});

    ASSERT_EQ(result.status, 0) << result.out;
    tree site = ts::read_tree(out + "/1");
    EXPECT_EQ(site["1000/1000.html"], "<h1>A1000</h1><img src=\"../1000/images/pic.png\"><a href=\"../files/doc.pdf\">1000</a>");
    EXPECT_EQ(site["files/doc.pdf"], "doc 1112");
    EXPECT_EQ(site.count("10.html"), 1u);
    EXPECT_EQ(site.count("11.html"), 1u);
}

TEST_F(FetchAheadE2e, RequestsReallyOverlapAndStayWithinTheLimit) {
    ts::fake_service& service = ts::load_service(with_late_files(account_json(late_early_answers)));
    ts::run_options once;
    once.double_run = false;
    std::vector<std::string> args = {"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-o", out, "-j", "4"};

    ts::run_result result = ts::run_exporter(args, root, once);

    ASSERT_EQ(result.status, 0) << result.out;
    std::vector<ts::logged_request> requests = service.requests();
    double slow_article = -1;
    for (const ts::logged_request& request : requests)
        if (request.path == "/api/v2/sites/1/articles/1000") slow_article = request.arrival;
    ASSERT_GE(slow_article, 0);
    // Other requests were made while that answer (300 ms late) was still on its way.
    int meanwhile = 0;
    for (const ts::logged_request& request : requests)
        if (request.arrival > slow_article && request.arrival < slow_article + 0.25) ++meanwhile;
    EXPECT_GE(meanwhile, 2);
    // Over HTTP/1.1 every request in flight has a connection of its own: never more than -j to a
    // host.
    std::map<std::string, std::set<int>> connections;
    for (const ts::logged_request& request : requests) connections[request.host].insert(request.connection);
    ASSERT_EQ(connections.size(), 2u);
    for (const auto& [host, numbers] : connections) {
        EXPECT_GE(numbers.size(), 2u) << host;
        EXPECT_LE(numbers.size(), 4u) << host;
    }
}

TEST_F(FetchAheadE2e, OneAtATimeIsOneConnectionInTheWalksOrder) {
    ts::fake_service& service = ts::load_service(account_json());
    ts::run_options once;
    once.double_run = false;
    std::vector<std::string> args = {"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-o", out, "-j", "1"};

    ts::run_result result = ts::run_exporter(args, root, once);

    ASSERT_EQ(result.status, 0) << result.out;
    std::vector<ts::logged_request> requests = service.requests();
    ASSERT_GT(requests.size(), 10u);
    EXPECT_EQ(requests[0].path, "/api/v2/sites");
    EXPECT_EQ(requests[3].path, "/api/v2/sites/1/chapters/100");
    EXPECT_EQ(requests[4].path, "/api/v2/sites/1/articles/1000");
    EXPECT_EQ(requests[5].path, "/i/1000/pic.png");
    EXPECT_EQ(requests[6].path, "/d/1000/doc.pdf");
    EXPECT_EQ(requests[7].path, "/api/v2/sites/1/articles/1001");
    // Two hosts, one kept-alive connection each.
    EXPECT_EQ(service.tls_connections(), 2);
}

struct stop_case {
    std::string name;
    std::string extra;    // added to the account
    bool template_mode;
    int status;
    std::string last_line;  // the stop's message
};

struct FetchAheadStops : FetchAheadE2e, ::testing::WithParamInterface<stop_case> {};

// Whatever was fetched ahead when the export stops is gone, and the tree is that of -j 1 (the
// double run compares them); here the stop itself is checked.
TEST_P(FetchAheadStops, LeaveWhatOneAtATimeLeaves) {
    const stop_case& c = GetParam();
    if (c.template_mode) write_template();
    ts::load_service(account_json(c.extra));
    std::vector<std::string> extra;
    if (c.template_mode) extra = {"-t", tpl};

    ts::run_result result = export_with(extra);

    EXPECT_EQ(result.status, c.status) << result.out;
    std::vector<std::string> lines = ts::lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line);
    for (const auto& [path, bytes] : ts::read_tree(root)) {
        EXPECT_EQ(path.find(".folvane-fetch-"), std::string::npos) << path;
        EXPECT_EQ(path.find(".folvane-download-"), std::string::npos) << path;
        EXPECT_EQ(path.find(".folvane-page-"), std::string::npos) << path;
    }
    EXPECT_NE(result.err.find("Stopped at "), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, FetchAheadStops,
    ::testing::Values(
        stop_case{"SiteDocument", R"(, "raw": {"sites/1": {"status": 404, "body": "{}"}})", false, 2,
                  "Error connecting to server (404)"},
        stop_case{"SecondManual", R"(, "raw": {"sites/1/manuals/11": {"status": 500, "body": "{}"}})", false, 2,
                  "Error connecting to server (500)"},
        stop_case{"LastChapter", R"(, "raw": {"sites/1/chapters/111": {"status": 200, "body": "[]"}})", true, 2,
                  "Error: Unusable answer from the service for sites/1/chapters/111: the answer is not an object"},
        stop_case{"ArticleInTheMiddle", R"(, "raw": {"sites/1/articles/1011": {"status": 403, "body": "{}"}})", true, 2,
                  "Error connecting to server (403)"},
        stop_case{"ArticleWithEarlierOnesStillArriving",
                  R"(, "api": {"sites/1/articles/1000": {"delay_ms": 300}}, "raw": {"sites/1/articles/1001": {"status": 410, "body": "{}"}})",
                  false, 2, "Error connecting to server (410)"}),
    [](const ::testing::TestParamInfo<stop_case>& info) { return info.param.name; });

TEST_F(FetchAheadE2e, WriteFailureStopsWithFilesFetchedAheadRemoved) {
    // The attachments folder of the site is a file: the first attachment cannot be placed. By then
    // later articles and their files have been fetched ahead.
    ts::load_service(account_json());
    ts::write_files(out, {{"1/.folvane-export", ""}, {"1/attachments", "in the way"}});

    ts::run_result result = export_with({});

    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_EQ(ts::lines_of(result.out).back(),
              "Error: Could not write the file: " + ts::printed_path(out, "1/attachments/doc.pdf") +
                  (ts::windows_exporter ? " (No such file or directory)" : " (Not a directory)"));
    EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""}, {"1/.folvane-export", ""}, {"1/attachments", "in the way"},
                                        {"1/images/", ""}, {"1/images/pic.png", "image 1000"}}));
}

// Downloads waiting for the walk hold no descriptor, and no more go in flight than the descriptors
// allow: under a limit that one request at a time works within, -j 64 ends exactly as -j 1.
TEST_F(FetchAheadE2e, FewDescriptorsEndAsOneAtATime) {
    if (ts::windows_exporter) GTEST_SKIP() << "the descriptor limit is a POSIX one";
    std::string articles;
    std::string files = "{";
    for (int a = 0; a < 3; ++a) {
        std::string id = std::to_string(100 + a);
        std::string blocks;
        for (int f = 0; f < 100; ++f) {
            std::string path = "/p/" + id + "-" + std::to_string(f) + ".png";
            blocks += std::string(f ? ", " : "") + R"({"type": "ImageContent", "url": ")" + F + path + R"("})";
            // The first file comes late: those after it pile up, waiting for the walk.
            std::string late = a == 0 && f == 0 ? R"("delay_ms": 800, )" : "";
            files += std::string(files.size() > 1 ? ", " : "") + "\"" + path + "\": {" + late + R"("body": "png )" +
                     path + "\"}";
        }
        articles += std::string(a ? ", " : "") + R"({"id": )" + id + R"(, "title": "A)" + id +
                    R"(", "html_body": "", "content_blocks": [)" + blocks + "]}";
    }
    ts::load_service(R"({"account": "acme", "user": "ardlow", "password": "trombacule", "sites": [{"id": 1, "title": "S",
        "manuals": [{"id": 2, "title": "M", "chapters": [{"id": 3, "title": "C", "articles": [)" +
                     articles + "]}]}]}], \"files\": " + files + "}}");
    // One request at a time needs 7 descriptors; 24 and 96 are too few for 64 in flight.
    for (unsigned long limit : {24ul, 96ul}) {
        SCOPED_TRACE("descriptors: " + std::to_string(limit));
        ts::run_options limited;
        limited.double_run = false;
        limited.open_files_limit = limit;
        auto run = [&](const char* jobs, const std::string& folder) {
            return ts::run_exporter({"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-o", folder, "-j", jobs},
                                    root, limited);
        };
        std::string one_folder = root + "/one-" + std::to_string(limit);
        std::string many_folder = root + "/many-" + std::to_string(limit);

        ts::run_result one = run("1", one_folder);
        ts::run_result many = run("64", many_folder);

        ASSERT_EQ(one.status, 0) << one.out << one.err;
        EXPECT_EQ(many.status, 0) << many.err;
        EXPECT_EQ(many.out, one.out);
        tree files_one = ts::read_tree(one_folder);
        EXPECT_EQ(files_one.size(), 1u + 1 + 3 + 1 + 300);
        EXPECT_EQ(ts::read_tree(many_folder), files_one);
    }
}

}  // namespace

// A pager that is left for longer than the time a silent transfer is allowed (`| less`, a
// terminal scrolled back): the exporter waits in its writes with requests started ahead, and
// that wait is not the service's silence.
TEST(FetchAheadPause, OutputHeldLongerThanTheSilenceLimitIsNotAFailedTransfer) {
    std::string root = ts::make_temp_dir();
    std::string articles;
    std::string files = "{";
    for (int a = 0; a < 40; ++a) {
        std::string id = std::to_string(1000 + a);
        if (a != 0) articles += ", ";
        articles += R"({"id": )" + id + R"(, "title": "A)" + id + std::string(3000, 'x') + R"(", "html_body": "p",
            "content_blocks": [{"type": "ImageContent", "url": ")" + F + "/i/" + id + R"(.png"}]})";
        if (a != 0) files += ", ";
        files += "\"/i/" + id + R"(.png": {"body": "image )" + id + "\"}";
    }
    ts::load_service(ts::one_chapter_account(articles, files + "}"));
    ts::run_options paused;
    paused.pause_output_at = 16 * 1024;
    paused.output_pause = std::chrono::seconds(7);  // the test build gives up after 5 silent seconds
    ts::run_result result =
        ts::run_exporter({"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-o", root + "/out"}, root, paused);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("Warn: Download"), std::string::npos) << result.out;
    EXPECT_EQ(ts::read_tree(root + "/out/1/images").size(), 40u);
}
