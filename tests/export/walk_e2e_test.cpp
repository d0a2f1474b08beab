// The export walk end to end: the test build of the exporter against the local fake service.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/sample_account.h"

namespace ts = folvane::testing_support;

namespace {

using tree = std::map<std::string, std::string>;

// The first lines of the output expected for the sample account. The count must not exceed the
// number of sample lines, as nothing checks it here.
std::vector<std::string> first_lines(size_t count) {
    return {ts::sample_walk_lines.begin(), ts::sample_walk_lines.begin() + static_cast<long>(count)};
}

// Keeps the order of arrival and any repeats, so comparing the result also shows that requests
// came in the expected order and that none was sent twice.
std::vector<std::string> paths_of(const std::vector<ts::logged_request>& requests) {
    std::vector<std::string> paths;
    for (const ts::logged_request& request : requests) paths.push_back(request.path);
    return paths;
}

// Endpoints must be given already percent-encoded, since they are only prefixed and then compared
// with the paths the service logged.
std::vector<std::string> api_paths(const std::vector<std::string>& endpoints) {
    std::vector<std::string> paths;
    for (const std::string& endpoint : endpoints) paths.push_back("/api/v2/" + endpoint);
    return paths;
}

// GoogleTest makes a new fixture for every test, so each run has its own temporary root. The home
// folder lies below that root as well, which lets a comparison of the whole root reveal a file
// written in the wrong place. The root has to stay the first member, because the other two paths
// are built from it and members are initialised in the order they are declared.
struct WalkE2e : ::testing::Test {
    std::string root = ts::make_temp_dir();
    std::string home = root + "/home";
    // Two levels that do not exist yet: the site folders are created with their parents.
    std::string out = root + "/out/export";

    // A path ending in a slash with empty contents stands for a folder, in the trees written here
    // and in those read back. Only the home folder is made, so the exporter has to create the
    // output folder itself.
    void SetUp() override { ts::write_files(root, {{"home/", ""}}); }

    // Runs the exporter with valid credentials and the fixture's output folder, followed by the
    // given arguments. A service has to be loaded before the call.
    ts::run_result export_with(const std::vector<std::string>& extra) {
        std::vector<std::string> args = ts::sample_credentials;
        args.push_back("-o");
        args.push_back(out);
        args.insert(args.end(), extra.begin(), extra.end());
        return ts::run_exporter(args, home);
    }
};

// Covers output, files and requests of one run together. The request order is depth first: a
// chapter's articles are fetched before the next chapter, and a whole site is finished before the
// next one is entered.
TEST_F(WalkE2e, PlainExportOfTheWholeAccount) {
    ts::fake_service& service = ts::load_service(ts::sample_account);

    ts::run_result result = export_with({});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ts::text_of(ts::sample_walk_lines));
    // Nothing lands anywhere else: not in the home folder, not beside the output folder.
    tree expected = {{"home/", ""}, {"out/", ""}, {"out/export/", ""}};
    // The sample tree is relative to the output folder, while the comparison is made from the
    // temporary root, hence the prefix.
    for (const auto& [path, bytes] : ts::whole_sample_by_id) expected["out/export/" + path] = bytes;
    EXPECT_EQ(ts::read_tree(root), expected);
    std::vector<ts::logged_request> requests = service.requests();
    EXPECT_EQ(paths_of(requests),
              api_paths({"sites", "sites/1", "sites/1/manuals/10", "sites/1/chapters/100",
                         "sites/1/articles/1000", "sites/1/articles/a-1001", "sites/1/chapters/101",
                         "sites/1/manuals/m-11", "sites/1/chapters/102", "sites/1/articles/1002", "sites/s2",
                         "sites/s2/manuals/20", "sites/s2/chapters/200", "sites/s2/articles/2000"}));
    // Host and credentials are checked on each request, not just the first, since every request
    // has to carry its own Authorization header.
    for (const ts::logged_request& request : requests) {
        EXPECT_EQ(request.host, ts::api_host) << request.path;
        EXPECT_EQ(request.authorization, ts::basic_authorization("ardlow", "trombacule")) << request.path;
    }
    // One request at a time over a kept-alive connection.
    EXPECT_EQ(service.tls_connections(), 1);
}

// The folder of site 1 exists before the run, with an outdated page and a file the exporter knows
// nothing about. The page is replaced and the other file survives.
TEST_F(WalkE2e, RunningAgainKeepsOtherFilesAndOverwritesPages) {
    ts::load_service(ts::sample_account);
    ts::write_files(out, {{"1/1000.html", "stale"}, {"1/mine.txt", "keep me"}});

    // Limiting the run to site 1 keeps the second site out of the expected tree.
    ts::run_result result = export_with({"-s", "1"});

    EXPECT_EQ(result.status, 0);
    tree expected = {{"1/", ""}, {"1/1000.html", ts::page_1000}, {"1/a-1001.html", ts::page_1001},
                     {"1/1002.html", ts::page_1002}, {"1/mine.txt", "keep me"}};
    // The folder was there already: it is used as it is and not marked as the exporter's own.
    EXPECT_EQ(ts::read_tree(out), expected);
}

TEST_F(WalkE2e, IdsThatAnAddressCannotCarryAreSentEncoded) {
    ts::fake_service& service = ts::load_service(R"({"account": "acme", "user": "ardlow", "password": "trombacule",
      "sites": [{"id": "a b", "title": "Spaced", "manuals": [{"id": "m\u00e9", "title": "M", "chapters": [
        {"id": "c\td", "title": "C", "articles": [
          {"id": 7, "title": "T", "html_body": "<p>7</p>", "content_blocks": []}]}]}]}]})");

    ts::run_result result = export_with({});

    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(ts::read_tree(out + "/a b"), (tree{{".folvane-export", ""}, {"7.html", "<p>7</p>"}}));
    EXPECT_EQ(paths_of(service.requests()),
              api_paths({"sites", "sites/a%20b", "sites/a%20b/manuals/m%C3%A9", "sites/a%20b/chapters/c%09d",
                         "sites/a%20b/articles/7"}));
}

// One run with filters and everything it should print, write and request.
struct filter_case {
    // Becomes part of the test's name, so it must be unique in its list and hold only letters and
    // digits.
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> walk_lines;  // after the three opening lines
    // Relative to the output folder; an empty tree means that the output folder must not even be
    // created.
    tree written;
    // In the order of the requests, starting with the site list, which is fetched whatever the
    // filters say.
    std::vector<std::string> endpoints;
};

struct WalkFilters : WalkE2e, ::testing::WithParamInterface<filter_case> {};

// Checks that a filter narrows all three results alike: something not selected is neither printed,
// nor written, nor requested. The opening lines are the same for each filter, because the list of
// sites is printed before any of them applies.
TEST_P(WalkFilters, ExportOnlyWhatIsSelected) {
    const filter_case& c = GetParam();
    ts::fake_service& service = ts::load_service(ts::sample_account);

    ts::run_result result = export_with(c.args);

    std::vector<std::string> lines = first_lines(3);
    lines.insert(lines.end(), c.walk_lines.begin(), c.walk_lines.end());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ts::text_of(lines));
    EXPECT_EQ(ts::read_tree(out), c.written);
    // An empty tree is read both for a missing folder and for one without contents. Only the look
    // at the root tells that the output folder was not created.
    if (c.written.empty()) {
        EXPECT_EQ(ts::read_tree(root), (tree{{"home/", ""}}));
    }
    EXPECT_EQ(paths_of(service.requests()), api_paths(c.endpoints));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, WalkFilters,
    ::testing::Values(
        filter_case{"SiteWithStringId",
                    {"-s", "s2"},
                    {">> Processing site: Intern", ">>> Processing manual: Notes", ">>>> Processing chapter: All",
                     ">>>>> Processing article: Notes: é中² ½"},
                    {{"s2/", ""}, {"s2/.folvane-export", ""}, {"s2/2000.html", ts::page_2000}},
                    {"sites", "sites/s2", "sites/s2/manuals/20", "sites/s2/chapters/200", "sites/s2/articles/2000"}},
        filter_case{"SiteWithIntegerId",
                    {"--site_id=1"},
                    {ts::sample_walk_lines.begin() + 3, ts::sample_walk_lines.begin() + 12},
                    {{"1/", ""}, {"1/.folvane-export", ""}, {"1/1000.html", ts::page_1000},
                     {"1/a-1001.html", ts::page_1001}, {"1/1002.html", ts::page_1002}},
                    {"sites", "sites/1", "sites/1/manuals/10", "sites/1/chapters/100", "sites/1/articles/1000",
                     "sites/1/articles/a-1001", "sites/1/chapters/101", "sites/1/manuals/m-11",
                     "sites/1/chapters/102", "sites/1/articles/1002"}},
        // Every site is still entered and gets its folder; only the manual is narrowed.
        filter_case{"Manual",
                    {"-m", "m-11"},
                    {">> Processing site: Help & FAQ", ">>> Processing manual: Reference",
                     ">>>> Processing chapter: API", ">>>>> Processing article: Calls",
                     ">> Processing site: Intern"},
                    {{"1/", ""}, {"1/.folvane-export", ""}, {"1/1002.html", ts::page_1002}, {"s2/", ""},
                     {"s2/.folvane-export", ""}},
                    {"sites", "sites/1", "sites/1/manuals/m-11", "sites/1/chapters/102", "sites/1/articles/1002",
                     "sites/s2"}},
        // An article filter does not shorten the walk: every chapter list is still fetched.
        filter_case{"Article",
                    {"-a", "a-1001"},
                    {">> Processing site: Help & FAQ", ">>> Processing manual: Guide",
                     ">>>> Processing chapter: Start", ">>>>> Processing article: Setting up",
                     ">>>> Processing chapter: Empty", ">>> Processing manual: Reference",
                     ">>>> Processing chapter: API", ">> Processing site: Intern", ">>> Processing manual: Notes",
                     ">>>> Processing chapter: All"},
                    {{"1/", ""}, {"1/.folvane-export", ""}, {"1/a-1001.html", ts::page_1001}, {"s2/", ""},
                     {"s2/.folvane-export", ""}},
                    {"sites", "sites/1", "sites/1/manuals/10", "sites/1/chapters/100", "sites/1/articles/a-1001",
                     "sites/1/chapters/101", "sites/1/manuals/m-11", "sites/1/chapters/102", "sites/s2",
                     "sites/s2/manuals/20", "sites/s2/chapters/200"}},
        filter_case{"AllThreeTogether",
                    {"-s", "1", "-m", "10", "-a", "1000"},
                    {">> Processing site: Help & FAQ", ">>> Processing manual: Guide",
                     ">>>> Processing chapter: Start", ">>>>> Processing article: Intro",
                     ">>>> Processing chapter: Empty"},
                    {{"1/", ""}, {"1/.folvane-export", ""}, {"1/1000.html", ts::page_1000}},
                    {"sites", "sites/1", "sites/1/manuals/10", "sites/1/chapters/100", "sites/1/articles/1000",
                     "sites/1/chapters/101"}},
        // IDs compare as text: a leading zero matches nothing, and nothing is created.
        filter_case{"SiteMatchingNothing", {"-s", "01"}, {}, {}, {"sites"}},
        filter_case{"ArticleMatchingNothing",
                    {"-s", "s2", "-a", "1000"},
                    {">> Processing site: Intern", ">>> Processing manual: Notes", ">>>> Processing chapter: All"},
                    {{"s2/", ""}, {"s2/.folvane-export", ""}},
                    {"sites", "sites/s2", "sites/s2/manuals/20", "sites/s2/chapters/200"}}),
    [](const ::testing::TestParamInfo<filter_case>& info) { return info.param.name; });

// One value for the -i option and the tree it should lead to, relative to the output folder.
struct naming_case {
    std::string name;
    std::string mode;
    tree written;
};

struct WalkNaming : WalkE2e, ::testing::WithParamInterface<naming_case> {};

// The naming mode changes names on disk only. The printed lines are compared with the same sample
// output in every mode, because progress shows the titles as the service sent them.
TEST_P(WalkNaming, NamesSiteFoldersAndPages) {
    const naming_case& c = GetParam();
    ts::load_service(ts::sample_account);

    ts::run_result result = export_with({"-i", c.mode});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ts::text_of(ts::sample_walk_lines));
    EXPECT_EQ(ts::read_tree(out), c.written);
}

// A title such as "Notes: é中² ½" loses the colon and the fraction, and then the space left at the
// end, which gives "Notes é中²". With title_id the ID follows in brackets after that cleaned title,
// so its hyphen stays, as in "Setup [a-1001]". The marker file keeps its name in every mode.
INSTANTIATE_TEST_SUITE_P(
    E2e, WalkNaming,
    ::testing::Values(
        naming_case{"Id", "id", ts::whole_sample_by_id},
        naming_case{"AnyOtherValueMeansId", "Title", ts::whole_sample_by_id},
        naming_case{"EmptyValueMeansId", "", ts::whole_sample_by_id},
        // Only letters, digits and spaces stay; trailing spaces go. The article is named after its
        // own title ("Setup?"), not after its title in the chapter list ("Setting up").
        naming_case{"Title",
                    "title",
                    {{"Help  FAQ/", ""},
                     {"Help  FAQ/.folvane-export", ""},
                     {"Help  FAQ/Intro.html", ts::page_1000},
                     {"Help  FAQ/Setup.html", ts::page_1001},
                     {"Help  FAQ/Calls.html", ts::page_1002},
                     {"Intern/", ""},
                     {"Intern/.folvane-export", ""},
                     {"Intern/Notes é中².html", ts::page_2000}}},
        naming_case{"TitleAndId",
                    "title_id",
                    {{"Help  FAQ [1]/", ""},
                     {"Help  FAQ [1]/.folvane-export", ""},
                     {"Help  FAQ [1]/Intro [1000].html", ts::page_1000},
                     {"Help  FAQ [1]/Setup [a-1001].html", ts::page_1001},
                     {"Help  FAQ [1]/Calls [1002].html", ts::page_1002},
                     {"Intern [s2]/", ""},
                     {"Intern [s2]/.folvane-export", ""},
                     {"Intern [s2]/Notes é中² [2000].html", ts::page_2000}}}),
    [](const ::testing::TestParamInfo<naming_case>& info) { return info.param.name; });

// Titles and IDs from the service that are not usable as one path component.
const std::string unsafe_account = R"json({
 "account": "acme", "user": "ardlow", "password": "trombacule",
 "sites": [{"id": "..", "title": "..", "manuals": [{"id": 30, "title": "M", "chapters": [
   {"id": 300, "title": "C", "articles": [
     {"id": "a/b", "title": "a/b", "html_body": "slash", "content_blocks": []},
     {"id": ".", "title": "...", "html_body": "dot", "content_blocks": []},
     {"id": 3001, "title": "Ok", "html_body": "ok", "content_blocks": []}]}]}]}]
})json";

// One naming mode and the tree expected for the account with unusable names.
struct unsafe_case {
    std::string name;
    std::string mode;
    tree written;  // below the temporary root
};

struct WalkUnsafeNames : WalkE2e, ::testing::WithParamInterface<unsafe_case> {};

// Titles are printed unchanged, ".." and "a/b" included; only the names on disk are adapted.
TEST_P(WalkUnsafeNames, StayInsideTheirFolder) {
    const unsafe_case& c = GetParam();
    ts::load_service(unsafe_account);

    ts::run_result result = export_with({"-i", c.mode});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ts::text_of({ts::plain_warning, "> Pulling sites",
                                       "> {'sites': [{'id': '..', 'title': '..'}]}", ">> Processing site: ..",
                                       ">>> Processing manual: M", ">>>> Processing chapter: C",
                                       ">>>>> Processing article: a/b", ">>>>> Processing article: ...",
                                       ">>>>> Processing article: Ok"}));
    // The comparison starts at the temporary root, not at the output folder. A site folder really
    // named ".." would put its pages into "out/", one level too high, and they would show up here.
    tree expected = {{"home/", ""}, {"out/", ""}, {"out/export/", ""}};
    for (const auto& [path, bytes] : c.written) expected["out/export/" + path] = bytes;
    EXPECT_EQ(ts::read_tree(root), expected);
}

// By ID, ".." becomes "__", "a/b" becomes "a_b" and "." becomes "_". By title, the slash is
// dropped instead of replaced, giving "ab". With both, the two rules meet in one name, "ab [a_b]",
// and " [..]" may keep its dots because the brackets make it an ordinary name.
INSTANTIATE_TEST_SUITE_P(
    E2e, WalkUnsafeNames,
    ::testing::Values(
        unsafe_case{"ById",
                    "id",
                    {{"__/", ""}, {"__/.folvane-export", ""}, {"__/a_b.html", "slash"}, {"__/_.html", "dot"},
                     {"__/3001.html", "ok"}}},
        // ".." and "..." keep no letter or digit: the name is empty.
        unsafe_case{"ByTitle",
                    "title",
                    {{"_/", ""}, {"_/.folvane-export", ""}, {"_/ab.html", "slash"}, {"_/_.html", "dot"},
                     {"_/Ok.html", "ok"}}},
        unsafe_case{"ByTitleAndId",
                    "title_id",
                    {{" [..]/", ""},
                     {" [..]/.folvane-export", ""},
                     {" [..]/ab [a_b].html", "slash"},
                     {" [..]/ [.].html", "dot"},
                     {" [..]/Ok [3001].html", "ok"}}}),
    [](const ::testing::TestParamInfo<unsafe_case>& info) { return info.param.name; });

// A site folder whose name is too long for the file system is a failure to create it, in either
// mode, before anything is requested for that site.
TEST_F(WalkE2e, SiteFolderThatCannotBeExaminedIsAFailure) {
    // 260 characters are more than the 255 that common file systems allow for one name.
    const std::string id(260, 'x');
    // The output folder exists beforehand, so that creating the site folder is the step that
    // fails. The template folder is used in the second pass only.
    ts::write_files(root, {{"out/export/", ""}, {"tpl/@article.html", "{{title}}"}});
    for (bool with_template : {false, true}) {
        SCOPED_TRACE(with_template ? "template" : "plain");
        // The service is loaded anew in each pass, so the request list checked below covers that
        // pass alone. The raw literal is interrupted to insert the long ID.
        ts::fake_service& service = ts::load_service(R"({"account": "acme", "user": "ardlow", "password": "trombacule",
          "sites": [{"id": ")" + id + R"(", "title": "Long", "manuals": []}]})");
        std::vector<std::string> extra;
        if (with_template) extra = {"-t", root + "/tpl"};

        ts::run_result result = export_with(extra);

        // A folder that cannot be created ends the run with status 1, unlike trouble with the
        // service, for which the other tests expect 2.
        EXPECT_EQ(result.status, 1) << result.out;
        std::vector<std::string> lines = ts::lines_of(result.out);
        // Has to come before the indexing from the end, since lines.size() - 2 would wrap around
        // for shorter output.
        ASSERT_GE(lines.size(), 4u) << result.out;
        EXPECT_EQ(lines[lines.size() - 2], ">> Processing site: Long");
        std::string failed = "Error: Could not create the folder: " + ts::printed_path(out, id) + " (";
        // Windows (or wine) gives its own reason for a name that is too long.
        if (ts::windows_exporter) EXPECT_EQ(lines.back().substr(0, failed.size()), failed);
        else EXPECT_EQ(lines.back(), failed + "File name too long)");
        // Under wine the name too long is not told when it is examined, only when the folder is
        // made: in template mode that is when the built site is put in place, after its request.
        if (ts::windows_exporter && with_template)
            EXPECT_EQ(paths_of(service.requests()), api_paths({"sites", "sites/" + id})) << result.out;
        else
            EXPECT_EQ(paths_of(service.requests()), api_paths({"sites"})) << result.out << result.err;
        // The output folder is still empty: neither a site folder nor a half-built site is left in
        // it, in either mode.
        EXPECT_EQ(ts::read_tree(out), tree{});
    }
}

// Calls run_exporter directly, because export_with would add the valid password. The site list is
// the first request and is already refused, so the run ends before it needs the output folder.
TEST_F(WalkE2e, RejectedPasswordEndsBeforeAnyFolder) {
    ts::fake_service& service = ts::load_service(ts::sample_account);

    ts::run_result result = ts::run_exporter({"-n", "acme", "-u", "ardlow", "-p", "wrong", "-o", out}, home);

    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, ts::text_of({ts::plain_warning, "> Pulling sites", "Error connecting to server (401)"}));
    EXPECT_EQ(ts::read_tree(root), (tree{{"home/", ""}}));
    EXPECT_EQ(paths_of(service.requests()), api_paths({"sites"}));
}

// Any status but 200 in the middle of the walk ends it; what was written stays.
struct WalkFailedRequest : WalkE2e, ::testing::WithParamInterface<int> {};

// The answer for the second article is replaced, so one page is already on disk when the run ends.
TEST_P(WalkFailedRequest, EndsTheRunKeepingEarlierFiles) {
    int status = GetParam();
    // A complete, usable article, which leaves the status as the sole reason to stop.
    std::string article = R"({"article": {"id": "a-1001", "title": "Setup?", "html_body": "", "content_blocks": []}})";
    ts::fake_service& service = ts::load_service(ts::with_raw_answers(ts::sample_account, {{"sites/1/articles/a-1001", status, article}}));

    ts::run_result result = export_with({});

    // Eight lines are the three opening ones, then site, manual, chapter and two articles. The
    // failing article is among them because its line is printed before its request is sent.
    std::vector<std::string> lines = first_lines(8);
    lines.push_back("Error connecting to server (" + std::to_string(status) + ")");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, ts::text_of(lines));
    EXPECT_EQ(ts::read_tree(out), (tree{{"1/", ""}, {"1/.folvane-export", ""}, {"1/1000.html", ts::page_1000}}));
    // Site list, site, manual, chapter and two articles make six: the failing request is sent once
    // and nothing follows it.
    EXPECT_EQ(service.requests().size(), 6u);
}

// 201 is included to show that another success status is not accepted in place of 200.
INSTANTIATE_TEST_SUITE_P(E2e, WalkFailedRequest, ::testing::Values(500, 404, 201));

// One answer of the sample account replaced by a body that cannot be used, with the point at which
// the run should stop.
struct unusable_case {
    std::string name;
    // Names the answer to replace and is also expected word for word in the error message.
    std::string endpoint;
    std::string body;
    // Grows with the depth of the endpoint, as each level prints its line before asking for its
    // contents.
    size_t lines_before;  // of the sample walk
    tree written;
};

struct WalkUnusableAnswer : WalkE2e, ::testing::WithParamInterface<unusable_case> {};

// The status is 200 in all cases, so the body alone makes the run fail. It ends with the same exit
// status as a refused request.
TEST_P(WalkUnusableAnswer, StopsWithTheEndpointNamed) {
    const unusable_case& c = GetParam();
    ts::load_service(ts::with_raw_answers(ts::sample_account, {{c.endpoint, 200, c.body}}));

    ts::run_result result = export_with({});

    EXPECT_EQ(result.status, 2);
    std::string before = ts::text_of(first_lines(c.lines_before));
    // Stops the test on a mismatch, because the substr below would throw if the output were
    // shorter than the expected beginning.
    ASSERT_EQ(result.out.substr(0, before.size()), before) << result.out;
    std::vector<std::string> rest = ts::lines_of(result.out.substr(before.size()));
    ASSERT_EQ(rest.size(), 1u) << result.out;
    std::string prefix = "Error: Unusable answer from the service for " + c.endpoint + ": ";
    // The wording after the prefix is left open; the next check only asks that some reason is
    // given.
    EXPECT_EQ(rest[0].substr(0, prefix.size()), prefix);
    EXPECT_GT(rest[0].size(), prefix.size());
    EXPECT_EQ(ts::read_tree(out), c.written);
}

// What is on disk once site 1 has been entered but no article has been written: the folder and its
// marker are made before the first manual is requested.
const tree only_site_1_marker = {{"1/", ""}, {"1/.folvane-export", ""}};

// For the site list the count is 2, since the third opening line prints the list and so needs a
// usable answer. A manual fails after 5 lines, a chapter after 6 and an article after 7. In
// SecondSiteWithoutTitle the first site is fine, yet no folder is made for it, and NestedTooDeep
// is refused although the site list beside the deep member is valid.
INSTANTIATE_TEST_SUITE_P(
    E2e, WalkUnusableAnswer,
    ::testing::Values(
        unusable_case{"InvalidJson", "sites", "{\"sites\": [", 2, {}},
        unusable_case{"SecondSiteWithoutTitle", "sites", R"({"sites": [{"id": 1, "title": "A"}, {"id": 2}]})", 2, {}},
        unusable_case{"TopLevelNotAnObject", "sites", "[]", 2, {}},
        unusable_case{"InvalidUtf8", "sites", "{\"sites\": [{\"id\": 1, \"title\": \"\xff\"}]}", 2, {}},
        unusable_case{"UnpairedSurrogate", "sites", R"({"sites": [{"id": 1, "title": "\ud800"}]})", 2, {}},
        unusable_case{"NestedTooDeep", "sites",
                      "{\"sites\": [], \"deep\": " + std::string(600, '[') + std::string(600, ']') + "}", 2, {}},
        unusable_case{"ManualChaptersNotAnArray", "sites/1/manuals/10",
                      R"({"manual": {"id": 10, "title": "Guide", "chapters": {}}})", 5, only_site_1_marker},
        // Checked whole before use: the entry that is fine is not printed either.
        unusable_case{"ChapterEntryNotAnObject", "sites/1/chapters/100",
                      R"({"chapter": {"id": 100, "articles": [{"id": 1000, "title": "Intro"}, 5]}})", 6,
                      only_site_1_marker},
        unusable_case{"ArticleWithoutBody", "sites/1/articles/1000",
                      R"({"article": {"id": 1000, "title": "Intro", "content_blocks": []}})", 7, only_site_1_marker}),
    [](const ::testing::TestParamInfo<unusable_case>& info) { return info.param.name; });

// The printed list shows the order of members after parsing: title stays ahead of id, where it
// first appeared, but holds the later value.
TEST_F(WalkE2e, ToleratesByteOrderMarkAndRepeatedMembers) {
    // A repeated member keeps its first place and its last value; a title that is not a string is
    // used in its text form.
    std::string sites = "\xEF\xBB\xBF{\"sites\": [{\"title\": \"x\", \"id\": 1, \"title\": 7.0}]}";
    ts::load_service(ts::with_raw_answers(ts::sample_account, {{"sites", 200, sites}}));

    // No manual has the ID 99, so the run ends after entering the site, and its folder shows how
    // the title was turned into a name.
    ts::run_result result = export_with({"-m", "99", "-i", "title"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ts::text_of({ts::plain_warning, "> Pulling sites", "> {'sites': [{'title': 7.0, 'id': 1}]}",
                                       ">> Processing site: 7.0"}));
    // The number keeps its written form "7.0" as text, and the title filter then drops the dot,
    // which leaves "70".
    EXPECT_EQ(ts::read_tree(out), (tree{{"70/", ""}, {"70/.folvane-export", ""}}));
}

// The service is loaded as usual and stopped before the exporter starts, so the very first
// connection fails. The run must still print its opening lines, explain the failure in a single
// line and create nothing.
TEST_F(WalkE2e, UnreachableServiceIsAConnectionError) {
    ts::fake_service& service = ts::load_service(ts::sample_account);
    service.stop();

    std::vector<std::string> args = ts::sample_credentials;
    args.insert(args.end(), {"-o", out});
    ts::run_result result = ts::run_exporter(args, home);

    EXPECT_EQ(result.status, 2);
    std::vector<std::string> lines = ts::lines_of(result.out);
    // Ends the test early if a line is missing, since the checks below index the lines directly.
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_EQ(lines[0], ts::plain_warning);
    EXPECT_EQ(lines[1], "> Pulling sites");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The reason that follows depends on the system and is not compared.
    EXPECT_EQ(lines[2].rfind("Error connecting to server: ", 0), 0u) << lines[2];
    // Nothing that varies from run to run, such as how long the attempt took.
    EXPECT_EQ(lines[2].find(" ms"), std::string::npos) << lines[2];
    EXPECT_GT(lines[2].size(), std::string("Error connecting to server: ").size());
    EXPECT_EQ(ts::read_tree(root), (tree{{"home/", ""}}));
    EXPECT_TRUE(service.requests().empty());
}

// The service presents a certificate from a second authority created just for this test, in a
// folder of its own. The exporter has to treat that as a failed connection, with the same message
// and status as for a service that cannot be reached.
TEST_F(WalkE2e, CertificateFromAnotherAuthorityIsRefused) {
    std::string other_ca = ts::make_temp_dir();
    ts::make_certificates(other_ca);
    ts::fake_service& service = ts::load_service(ts::sample_account, other_ca);

    ts::run_result result = export_with({});

    EXPECT_EQ(result.status, 2);
    std::vector<std::string> lines = ts::lines_of(result.out);
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_EQ(lines[2].rfind("Error connecting to server: ", 0), 0u) << lines[2];
    // Nothing that varies from run to run, such as how long the attempt took.
    EXPECT_EQ(lines[2].find(" ms"), std::string::npos) << lines[2];
    // The connection is given up before any request is sent, and so before an Authorization header
    // with the password could go out.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(ts::read_tree(root), (tree{{"home/", ""}}));
}

}  // namespace
