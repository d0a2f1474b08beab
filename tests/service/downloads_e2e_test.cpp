// Images and attachments downloaded beside the pages, end to end against the fake service.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/harness.h"

namespace ts = folvane::testing_support;

namespace {

using tree = std::map<std::string, std::string>;

// An origin without a trailing slash, so each path appended to it starts with one. The raw JSON
// literals below are closed and reopened around it.
const std::string F = ts::files_origin;

// One site (1), one manual (10), one chapter (100), one article (1000) with the given body,
// content blocks and served files; `extra_articles` are appended to the chapter as JSON text.
std::string account_with(const std::string& body_json, const std::string& blocks_json, const std::string& files_json,
                         const std::string& extra_articles = "") {
    // The arguments are pasted in unescaped, so each must already be valid JSON: an empty body is
    // passed as two quote characters, not as an empty string. Text in `extra_articles` has to
    // begin with a comma, because it lands directly behind the first article's closing brace.
    return R"({"account": "acme", "user": "ardlow", "password": "trombacule",
      "sites": [{"id": 1, "title": "S", "manuals": [{"id": 10, "title": "M", "chapters": [
        {"id": 100, "title": "C", "articles": [
          {"id": 1000, "title": "A", "html_body": )" +
           body_json + R"(, "content_blocks": )" + blocks_json + "}" + extra_articles + R"(]}]}]}],
      "files": )" + files_json +
           "}";
}

// GoogleTest builds a new fixture object for each test, so every test exports into a temporary
// folder of its own and finds only the files it wrote there itself.
struct DownloadsE2e : ::testing::Test {
    std::string root = ts::make_temp_dir();
    std::string out = root + "/out";

    // Extra options go behind the fixed ones, as in {"-t", tpl} for a template folder. The status
    // is not checked here; each test asserts it before looking at the files.
    ts::run_result export_plain(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-o", out};
        args.insert(args.end(), extra.begin(), extra.end());
        return ts::run_exporter(args, root);
    }

    // Keeps the order of the output, so tests can address lines by index and see a warning
    // directly behind the announcement it belongs to. The prefix "Warn: Download" catches failures
    // with a status in parentheses as well as those without one.
    std::vector<std::string> download_lines(const std::string& output) {
        std::vector<std::string> lines;
        for (const std::string& line : ts::lines_of(output))
            if (line.rfind(">>>>>> ", 0) == 0 || line.rfind("Warn: Download", 0) == 0 ||
                line.rfind("Warn: Skipped", 0) == 0)
                lines.push_back(line);
        return lines;
    }
};

TEST_F(DownloadsE2e, PlainExportStoresImagesAndAttachmentsAndRewritesThePage) {
    // Inside the raw literal a backslash before a quote is JSON escaping; the exporter receives
    // plain HTML attributes.
    std::string body = R"("<img src=\")" + F + R"(/original/shot.png\"><a href=\")" + F +
                       R"(/files/Quick%20Start.pdf?v=3\">pdf</a><img src=\")" + F + R"(/b/logo.png\">")";
    // Six blocks, three downloads: the block without an address and those whose url is null or a
    // number are passed over without a line or a warning. The type in lower case is still
    // downloaded and announced as written, but its file is expected in images/, not in
    // attachments/.
    std::string blocks = R"([{"type": "ImageContent", "url": ")" + F + R"(/original/shot.png"},
        {"type": "AttachmentContent", "url": ")" + F + R"(/files/Quick%20Start.pdf?v=3"},
        {"type": "attachmentcontent", "url": ")" + F + R"(/b/logo.png"},
        {"type": "TextContent"},
        {"type": "ImageContent", "url": null},
        {"type": "ImageContent", "url": 7}])";
    // The gzip flag on the logo must leave no trace in the stored file, which is expected to hold
    // the plain text LOGO.
    std::string files = R"({"/original/shot.png": {"body": "PNG1"},
        "/files/Quick%20Start.pdf?v=3": {"body": "PDF"},
        "/b/logo.png": {"body": "LOGO", "gzip": true}})";
    ts::fake_service& service = ts::load_service(account_with(body, blocks, files));

    ts::run_result result = export_plain();
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(download_lines(result.out),
              (std::vector<std::string>{">>>>>> Processing ImageContent: " + F + "/original/shot.png",
                                        ">>>>>> Processing AttachmentContent: " + F + "/files/Quick%20Start.pdf?v=3",
                                        ">>>>>> Processing attachmentcontent: " + F + "/b/logo.png"}));
    // The query ?v=3 is gone from both the file name and the link, while %20 stays encoded in
    // both, so the name on disk and the address in the page are the same text.
    EXPECT_EQ(ts::read_tree(out + "/1"),
              (tree{{".folvane-export", ""},
                    {"1000.html", R"(<img src="images/shot.png"><a href="attachments/Quick%20Start.pdf">pdf</a>)"
                                  R"(<img src="images/logo.png">)"},
                    {"attachments/", ""},
                    {"attachments/Quick%20Start.pdf", "PDF"},
                    {"images/", ""},
                    {"images/shot.png", "PNG1"},
                    {"images/logo.png", "LOGO"}}));

    // Downloads never carry the account's credentials, and each host keeps one connection.
    std::map<std::string, int> connections_by_host;
    for (const ts::logged_request& request : service.requests()) {
        if (request.host == ts::api_host) {
            EXPECT_TRUE(request.authorization.has_value()) << request.path;
        } else {
            EXPECT_FALSE(request.authorization.has_value()) << request.path;
        }
        connections_by_host[request.host] = request.connection;
    }
    EXPECT_EQ(connections_by_host.size(), 2u);
    // The map alone shows only that two hosts were contacted, since a later request overwrites the
    // connection number of an earlier one. Two TLS connections in total, shared by two hosts,
    // leave exactly one for each.
    EXPECT_EQ(service.tls_connections(), 2);
}

TEST_F(DownloadsE2e, NamesComeFromTheLastSlashOfTheWholeAddress) {
    // The name is what follows the last slash, even one inside the query, cut at its first
    // question mark. So b.png?x=1/2 gives "2", d.png?a=1?b gives "d.png" and c.png#frag keeps its
    // fragment. An empty name becomes "_", and ".." becomes "__", which cannot climb out of the
    // folder.
    std::string blocks = R"([{"type": "ImageContent", "url": ")" + F + R"(/p/b.png?x=1/2"},
        {"type": "ImageContent", "url": ")" + F + R"(/p/c.png#frag"},
        {"type": "ImageContent", "url": ")" + F + R"(/p/d.png?a=1?b"},
        {"type": "ImageContent", "url": ")" + F + R"(/p/"},
        {"type": "ImageContent", "url": ")" + F + R"(/p/..?x"}])";
    std::string files = R"({"/p/b.png?x=1/2": {"body": "B"}, "/p/c.png": {"body": "C"}, "/p/d.png?a=1?b": {"body": "D"},
        "/p/": {"body": "DIR"}, "/p/..?x": {"body": "UP"}})";
    ts::fake_service& service = ts::load_service(account_with(R"("")", blocks, files));

    ts::run_result result = export_plain();
    ASSERT_EQ(result.status, 0) << result.out;
    tree images;
    for (const auto& [path, bytes] : ts::read_tree(out + "/1/images")) images[path] = bytes;
    EXPECT_EQ(images, (tree{{"2", "B"}, {"c.png#frag", "C"}, {"d.png", "D"}, {"_", "DIR"}, {"__", "UP"}}));
    // Nothing escaped the images folder.
    EXPECT_EQ(ts::read_tree(out + "/1").count("_"), 0u);
    // The fragment is not sent.
    bool fragment_sent = false;
    for (const ts::logged_request& request : service.requests())
        if (request.path.find('#') != std::string::npos) fragment_sent = true;
    EXPECT_FALSE(fragment_sent);
}

// Both addresses end in pic.png and so share one path. The file of the later block wins, and both
// links in the page point to it, even the one whose own bytes were overwritten.
TEST_F(DownloadsE2e, SameNameTwiceOverwritesOneFileAndRewritesBothAddresses) {
    std::string body = R"("<img src=\")" + F + R"(/one/pic.png\"><img src=\")" + F + R"(/two/pic.png\">")";
    std::string blocks = R"([{"type": "ImageContent", "url": ")" + F + R"(/one/pic.png"},
        {"type": "ImageContent", "url": ")" + F + R"(/two/pic.png"}])";
    ts::load_service(account_with(body, blocks, R"({"/one/pic.png": {"body": "1"}, "/two/pic.png": {"body": "2"}})"));

    ts::run_result result = export_plain();
    ASSERT_EQ(result.status, 0) << result.out;
    // Not const, because operator[] may insert: a file missing from the tree reads as an empty
    // string and fails the comparison below instead of throwing.
    tree site = ts::read_tree(out + "/1");
    EXPECT_EQ(site["images/pic.png"], "2");
    EXPECT_EQ(site["1000.html"], R"(<img src="images/pic.png"><img src="images/pic.png">)");
}

TEST_F(DownloadsE2e, FailedAndRefusedDownloadsWarnLeaveNoFileAndKeepTheAddress) {
    std::string body = R"("<img src=\")" + F + R"(/gone/old.png\"><a href=\"ftp://files.example/x.zip\">x</a>")";
    // One block for each outcome: an error status, two schemes that are refused, a scheme in
    // capitals that is accepted, and a host that cannot be reached. FILE and HTTPS in capitals
    // show that the scheme is compared without regard to case.
    std::string blocks = R"([{"type": "ImageContent", "url": ")" + F + R"(/gone/old.png"},
        {"type": "AttachmentContent", "url": "ftp://files.example/x.zip"},
        {"type": "AttachmentContent", "url": "FILE:///etc/passwd"},
        {"type": "ImageContent", "url": "HTTPS://files.)" + ts::test_domain + R"(/up/ok.png"},
        {"type": "ImageContent", "url": "https://nothing.invalid.localhost:1/n.png"}])";
    std::string files = R"({"/gone/old.png": {"status": 404, "body": "not here"}, "/up/ok.png": {"body": "OK"}})";
    ts::load_service(account_with(body, blocks, files));
    // An earlier file of the same name stays as it was.
    ts::write_files(out, {{"1/.folvane-export", ""}, {"1/images/old.png", "EARLIER"}});

    ts::run_result result = export_plain();
    // Neither failed nor skipped downloads change the exit status; they show only in the warnings.
    ASSERT_EQ(result.status, 0) << result.out;
    std::vector<std::string> lines = download_lines(result.out);
    ASSERT_EQ(lines.size(), 9u) << result.out;
    EXPECT_EQ(lines[0], ">>>>>> Processing ImageContent: " + F + "/gone/old.png");
    EXPECT_EQ(lines[1], "Warn: Download failed (404): " + F + "/gone/old.png");
    EXPECT_EQ(lines[2], ">>>>>> Processing AttachmentContent: ftp://files.example/x.zip");
    EXPECT_EQ(lines[3], "Warn: Skipped a download with an unsupported address: ftp://files.example/x.zip");
    EXPECT_EQ(lines[5], "Warn: Skipped a download with an unsupported address: FILE:///etc/passwd");
    EXPECT_EQ(lines[6], ">>>>>> Processing ImageContent: HTTPS://files." + ts::test_domain + "/up/ok.png");
    EXPECT_EQ(lines[7], ">>>>>> Processing ImageContent: https://nothing.invalid.localhost:1/n.png");
    // The text between this prefix and the address describes the transport failure and is not
    // fixed here, so only the two ends of the line are compared.
    EXPECT_EQ(lines[8].rfind("Warn: Download failed: ", 0), 0u) << lines[8];
    EXPECT_NE(lines[8].find(": https://nothing.invalid.localhost:1/n.png"), std::string::npos) << lines[8];

    // The body "not here" of the 404 answer must not replace EARLIER in old.png, and the page
    // keeps the remote address although a local file of that name exists. The attachments folder
    // is expected even though nothing was stored in it.
    EXPECT_EQ(ts::read_tree(out + "/1"), (tree{{".folvane-export", ""},
                                              {"1000.html", R"(<img src=")" + F +
                                                                R"(/gone/old.png"><a href="ftp://files.example/x.zip">x</a>)"},
                                              {"attachments/", ""},
                                              {"images/", ""},
                                              {"images/old.png", "EARLIER"},
                                              {"images/ok.png", "OK"}}));
}

TEST_F(DownloadsE2e, RedirectsAreFollowedUpToTenOverHttpAndHttpsOnly) {
    // The redirect's own page is not part of the file.
    std::string files = R"({"/r/moved.png": {"status": 302, "body": "<p>Moved</p>", "redirect": ")" + F +
                        R"(/final/target.png"},
        "/final/target.png": {"body": "MOVED"},
        "/r/elsewhere.png": {"status": 302, "redirect": "ftp://files.example/x.png"})";
    // A chain of eleven redirects: /c0 -> /c1 -> ... -> /c11.
    for (int i = 0; i < 11; ++i)
        files += ", \"/c" + std::to_string(i) + ".png\": {\"status\": 302, \"redirect\": \"" + F + "/c" +
                 std::to_string(i + 1) + ".png\"}";
    // The end of the chain, which also closes the JSON object opened above. From /c0.png it is
    // eleven redirects away, one too many; from /c1.png it is ten, which is just allowed. The two
    // blocks thus test both sides of the limit.
    files += R"(, "/c11.png": {"body": "END"}})";
    std::string blocks = R"([{"type": "ImageContent", "url": ")" + F + R"(/r/moved.png"},
        {"type": "ImageContent", "url": ")" + F + R"(/r/elsewhere.png"},
        {"type": "ImageContent", "url": ")" + F + R"(/c0.png"},
        {"type": "ImageContent", "url": ")" + F + R"(/c1.png"}])";
    ts::load_service(account_with(R"("")", blocks, files));

    ts::run_result result = export_plain();
    ASSERT_EQ(result.status, 0) << result.out;
    std::vector<std::string> lines = download_lines(result.out);
    ASSERT_EQ(lines.size(), 6u) << result.out;
    EXPECT_EQ(lines[2].rfind("Warn: Download failed: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[4].rfind("Warn: Download failed: ", 0), 0u) << lines[4];
    // Ten redirects are followed; the file keeps the name from the address in the block.
    EXPECT_EQ(ts::read_tree(out + "/1/images"), (tree{{"moved.png", "MOVED"}, {"c1.png", "END"}}));
}

TEST_F(DownloadsE2e, MarkerFoldersAtTheTopAndInsideTheArticleFolder) {
    // The address under /medium/ appears in no block and no file is served for it. Its link is
    // rewritten all the same, to the file of the same name downloaded from /original/.
    std::string body = R"("<img src=\")" + F + R"(/original/a.png?s=1\"><img src=\")" + F +
                       R"(/medium/a.png\"><a href=\")" + F + R"(/d/manual.pdf\">m</a>")";
    std::string blocks = R"([{"type": "ImageContent", "url": ")" + F + R"(/original/a.png?s=1"},
        {"type": "AttachmentContent", "url": ")" + F + R"(/d/manual.pdf"}])";
    std::string files = R"({"/original/a.png?s=1": {"body": "A"}, "/d/manual.pdf": {"body": "M"}})";
    ts::load_service(account_with(body, blocks, files));

    std::string tpl = root + "/tpl";
    // In template paths @article stands for the article's id, here 1000. The entries @images and
    // @attachments only mark the folders that receive the downloads and do not appear in the
    // export themselves.
    ts::write_files(tpl, {{"@article/@article.html", "{{html}}"},
                          {"@article/pics/@images", ""},
                          {"files/@attachments", ""},
                          {"@article.txt", "{{html}}"}});
    ts::run_result result = export_plain({"-t", tpl});
    ASSERT_EQ(result.status, 0) << result.out;
    // Links climb from the page to the site folder and then descend, so 1000/1000.html refers to
    // ../1000/pics/a.png although pics/ lies right beside it. An image link keeps its query ?s=1,
    // while the file on disk is plain a.png.
    EXPECT_EQ(ts::read_tree(out + "/1"),
              (tree{{".folvane-export", ""},
                    {"1000/", ""},
                    {"1000/1000.html", R"(<img src="../1000/pics/a.png?s=1"><img src="../1000/pics/a.png">)"
                                       R"(<a href="../files/manual.pdf">m</a>)"},
                    {"1000/pics/", ""},
                    {"1000/pics/a.png", "A"},
                    {"1000.txt", R"(<img src="1000/pics/a.png?s=1"><img src="1000/pics/a.png">)"
                                 R"(<a href="files/manual.pdf">m</a>)"},
                    {"files/", ""},
                    {"files/manual.pdf", "M"}}));
}

TEST_F(DownloadsE2e, DefaultFoldersInsideThePerArticleFolderAreReachedFromEveryPage) {
    std::string body = R"("<img src=\")" + F + R"(/i/a.png\">")";
    std::string blocks = R"([{"type": "ImageContent", "url": ")" + F + R"(/i/a.png"}])";
    ts::load_service(account_with(body, blocks, R"({"/i/a.png": {"body": "A"}})"));

    std::string tpl = root + "/tpl";
    // No @images marker here, so the default images folder is used, and it goes inside the
    // per-article folder docs/1000 rather than at the top of the site.
    ts::write_files(tpl, {{"docs/@article/@article.html", "{{html}}"}, {"@article.html", "{{html}}"}});
    ts::run_result result = export_plain({"-t", tpl});
    ASSERT_EQ(result.status, 0) << result.out;
    tree site = ts::read_tree(out + "/1");
    EXPECT_EQ(site["docs/1000/images/a.png"], "A");
    // One "../" for each folder between the page and the site folder: two for docs/1000/1000.html,
    // none for the page at the top.
    EXPECT_EQ(site["docs/1000/1000.html"], R"(<img src="../../docs/1000/images/a.png">)");
    EXPECT_EQ(site["1000.html"], R"(<img src="docs/1000/images/a.png">)");
}

}  // namespace
