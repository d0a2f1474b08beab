// The command line end to end: usage text, refused command lines, credentials and defaults.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/sample_account.h"

namespace ts = folvane::testing_support;

namespace {

using tree = std::map<std::string, std::string>;

// Compared with the whole output, so a change in wording, indentation or blank lines, even in the
// line of four spaces at the end, fails the help cases. The std::string around the -n line makes
// the + signs join text instead of adding to a pointer.
const std::string usage_text = ts::text_of({
    "",
    "    Usage:",
    "    run -n <account_name> -u <user_id> -p <token_password>",
    "    [-t <template_folder>]",
    "    [-o <output_folder>]",
    "    [-s <site_id>]",
    "    [-m <manual_id>]",
    "    [-a <article_id>]",
    "    [-M <manual_file_name]",
    "    [-i object_identifier]",
    "    [-j <requests_in_flight>]",
    "",
    "    Explanations:",
    std::string("    -n This is used for the name of the account (http://<account_name>.") + TEST_SERVICE_DOMAIN + ")",
    "    -u Your user ID",
    "    -p Your API token or password",
    "    -t The folder with your templates (optional)",
    "    -o The folder you would like with outputs (optional)",
    "    -s If you'd like to only download one site, specify the ID here (optional)",
    "    -m If you'd like to only download one manual, specify the ID here (optional)",
    "    -a If you'd like to only download one article, specify the ID here (optional)",
    "    -M Pass in a specific name to use for the manual file. Must pass in the -m parameter.",
    "    -i Specifies how the site, manual, and article files should be named. By default the \"id\" from Folvane "
    "is used. You can set this to \"title\" or \"title_id\". \"title_id\" will use the name with \" [ID]\" "
    "appended to the end.",
    "    -j How many requests to keep in flight at once, from 1 to 64 (optional, default 8)",
    "",
    "    Examples:",
    "    run -n quelmarsh -u ardlow -p trombacule -s 15226",
    "    run -n myaccount -u brennoway -p fewBglumKestrelz -a 21234",
    "    ",
});

// The same text for every kind of syntax error; the offending option is not named.
const std::string syntax_hint = "use \"run -h\" for help\n";
const std::string credentials_message =
    "Site_name, user_id, and password are required. Try 'run -h' if you need help.\n";
const std::string bad_account_message =
    "Error: The account name must be a single host name label (letters, digits and hyphens).\n";

const std::string jobs_message =
    "Error: The number of requests in flight (-j) must be a whole number from 1 to 64.\n";

// Paths are relative to the folder that is read, and a name ending in "/" is a folder. Tests
// compare the whole tree, so a file too many fails as surely as one missing.
const tree site_s2 = {{"s2/", ""}, {"s2/.folvane-export", ""}, {"s2/2000.html", ts::page_2000}};

struct CommandLineE2e : ::testing::Test {
    std::string root = ts::make_temp_dir();
    std::string home = root + "/home";
    std::string out = root + "/out";

    // Creates home but not out, so a run with -o has to make its output folder itself, and a
    // refused run can be checked for not having made it.
    void SetUp() override { ts::write_files(root, {{"home/", ""}}); }
};

// out is the complete expected output, not a part of it; status is 0 for help and 2 for the
// errors.
struct refused_case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    int status;
};

struct RefusedCommandLine : CommandLineE2e, ::testing::WithParamInterface<refused_case> {};

// Nothing reaches the service and nothing is written unless the command line passes its checks.
TEST_P(RefusedCommandLine, MakesNoRequest) {
    const refused_case& c = GetParam();
    // The service holds an account that accepts the credentials most cases use, so a request that
    // slipped through would be answered and logged.
    ts::fake_service& service = ts::load_service(ts::sample_account);

    ts::run_result result = ts::run_exporter(c.args, home);

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(service.requests().empty());
    // Counted apart from the requests, so a connection opened without sending anything is noticed
    // too.
    EXPECT_EQ(service.tls_connections(), 0);
    // Covers the home folder as well as out, because home is where a run without -o writes.
    EXPECT_EQ(ts::read_tree(root), (tree{{"home/", ""}}));
}

// Together the cases fix the order of the checks: syntax, then -h, then the credentials, and the
// account name before -j. Some sit right at the bounds: 0 and 65 around the range 1 to 64, and 64
// letters where a host name label allows 63. "-j+4" is refused although 4 is in range, because a
// sign is not a digit. Each case name becomes part of a test name, so it must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    E2e, RefusedCommandLine,
    ::testing::Values(
        refused_case{"Help", {"-h"}, usage_text, 0},
        refused_case{"HelpAfterCredentials", {"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-h"}, usage_text, 0},
        // Clustered: -h first, then -n with the next argument.
        refused_case{"HelpClustered", {"-hn", "acme", "-u", "ardlow", "-p", "trombacule"}, usage_text, 0},
        // The whole list is parsed first: a syntax error anywhere wins over -h.
        refused_case{"HelpThenUnknownOption", {"-h", "-x"}, syntax_hint, 2},
        refused_case{"UnknownOption", {"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-x"}, syntax_hint, 2},
        refused_case{"MissingValue", {"-u", "ardlow", "-p", "trombacule", "-n"}, syntax_hint, 2},
        refused_case{"AmbiguousLongOption", {"--site", "acme", "-u", "ardlow", "-p", "trombacule"}, syntax_hint, 2},
        refused_case{"LongHelpDoesNotExist", {"--help"}, syntax_hint, 2},
        refused_case{"NoPassword", {"-n", "acme", "-u", "ardlow"}, credentials_message, 2},
        refused_case{"EmptyPassword", {"-n", "acme", "-u", "ardlow", "-p", ""}, credentials_message, 2},
        refused_case{"NoArguments", {}, credentials_message, 2},
        // A plain word ends the options before anything was given.
        refused_case{"PlainWordFirst", {"export", "-n", "acme", "-u", "ardlow", "-p", "trombacule"},
                     credentials_message, 2},
        refused_case{"AccountNameWithPath", {"-n", "evil.example/x?", "-u", "ardlow", "-p", "trombacule"},
                     bad_account_message, 2},
        // Unescaped, this name would send the credentials to the fake service's other host.
        refused_case{"AccountNameNamingAnotherHost",
                     {"-n", "files." + ts::test_domain + "/x?", "-u", "ardlow", "-p", "trombacule"},
                     bad_account_message, 2},
        refused_case{"AccountNameWithDot", {"-n", "evil.acme", "-u", "ardlow", "-p", "trombacule"},
                     bad_account_message, 2},
        refused_case{"AccountNameStartingWithHyphen", {"-n", "-acme", "-u", "ardlow", "-p", "trombacule"},
                     bad_account_message, 2},
        refused_case{"AccountNameEndingWithHyphen", {"-n", "acme-", "-u", "ardlow", "-p", "trombacule"},
                     bad_account_message, 2},
        refused_case{"AccountNameWithUnderscore", {"-n", "ac_me", "-u", "ardlow", "-p", "trombacule"},
                     bad_account_message, 2},
        refused_case{"JobsZero", {"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-j", "0"}, jobs_message, 2},
        refused_case{"JobsTooMany", {"-n", "acme", "-u", "ardlow", "-p", "trombacule", "--jobs=65"}, jobs_message, 2},
        refused_case{"JobsNotDigits", {"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-j+4"}, jobs_message, 2},
        // The account name is checked first.
        refused_case{"JobsAfterBadAccount", {"-n", "a.b", "-u", "ardlow", "-p", "trombacule", "-j", "x"},
                     bad_account_message, 2},
        refused_case{"AccountNameTooLong", {"-n", std::string(64, 'a'), "-u", "ardlow", "-p", "trombacule"},
                     bad_account_message, 2}),
    [](const ::testing::TestParamInfo<refused_case>& info) { return info.param.name; });

// Without -o the site's folder must appear directly in home, with nothing beside it.
TEST_F(CommandLineE2e, DefaultOutputFolderIsHome) {
    ts::load_service(ts::sample_account);

    ts::run_result result = ts::run_exporter({"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-s", "s2"}, home);

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(ts::read_tree(home), site_s2);
}

// user and password are what the service will accept and what the requests must carry; args spells
// the same values on the command line, so the two have to agree.
struct credentials_case {
    std::string name;
    std::string user;
    std::string password;
    std::vector<std::string> args;
};

struct CredentialsE2e : CommandLineE2e, ::testing::WithParamInterface<credentials_case> {};

// Every request to the interface carries the credentials as given, in long or short form.
TEST_P(CredentialsE2e, SentAsBasicAuthorization) {
    const credentials_case& c = GetParam();
    std::string account = ts::sample_account;
    // The counts include the quotes: 6 letters and 2 quotes make 8, and 10 and 2 make 12 below.
    // Matching the quotes too replaces a whole JSON string. The new values go in unescaped, so a
    // case must not use quotes or backslashes. If the sample account loses these strings, replace
    // throws.
    account.replace(account.find("\"ardlow\""), 8, "\"" + c.user + "\"");
    account.replace(account.find("\"trombacule\""), 12, "\"" + c.password + "\"");
    ts::fake_service& service = ts::load_service(account);
    std::vector<std::string> args = c.args;
    // Appended last, so a case's args must end with a complete option and must not end the
    // options.
    args.insert(args.end(), {"-o", out, "-s", "s2"});

    ts::run_result result = ts::run_exporter(args, home);

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(ts::read_tree(out), site_s2);
    std::vector<ts::logged_request> requests = service.requests();
    // The exact count also keeps the loop below from passing without a single request to look at.
    EXPECT_EQ(requests.size(), 5u);
    for (const ts::logged_request& request : requests) {
        EXPECT_EQ(request.host, ts::api_host) << request.path;
        EXPECT_EQ(request.authorization, ts::basic_authorization(c.user, c.password)) << request.path;
    }
}

// "--pass" is accepted as a shortened "--password", while the refused cases show "--site" failing
// as ambiguous. If "-s=1" after -p were read as an option, the password would be lost and the run
// would not succeed.
INSTANTIATE_TEST_SUITE_P(
    E2e, CredentialsE2e,
    ::testing::Values(
        credentials_case{"ShortOptions", "ardlow", "trombacule", {"-n", "acme", "-u", "ardlow", "-p", "trombacule"}},
        credentials_case{"AttachedValues", "ardlow", "trombacule", {"-nacme", "-uardlow", "-ptrombacule"}},
        credentials_case{"LongOptionsAbbreviated",
                         "ardlow",
                         "trombacule",
                         {"--site_name=acme", "--user_id", "ardlow", "--pass=trombacule"}},
        // The value after -p is taken whatever it looks like; "=" after the first belongs to it.
        credentials_case{"PasswordLikeAnOption", "ardlow", "-s=1", {"-n", "acme", "-u", "ardlow", "-p", "-s=1"}},
        credentials_case{"LongValueWithEquals", "ardlow", "a=b", {"-n", "acme", "-u", "ardlow", "--password=a=b"}}),
    [](const ::testing::TestParamInfo<credentials_case>& info) { return info.param.name; });

struct order_case {
    std::string name;
    std::vector<std::string> tail;
};

struct OptionOrderE2e : CommandLineE2e, ::testing::WithParamInterface<order_case> {};

// The last occurrence of an option counts, and nothing after the end of the options does.
TEST_P(OptionOrderE2e, SelectsOnlyTheSecondSite) {
    ts::load_service(ts::sample_account);
    // "nobody" comes first so that a parser keeping the first -n would ask for the wrong account.
    // The output folder stands before the tail, because options after the tail may no longer
    // count.
    std::vector<std::string> args = {"-n", "nobody", "-n", "acme", "-u", "ardlow", "-p", "trombacule", "-o", out};
    args.insert(args.end(), GetParam().tail.begin(), GetParam().tail.end());

    ts::run_result result = ts::run_exporter(args, home);

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(ts::read_tree(out), site_s2);
}

// Each tail names both sites, and a wrong reading picks "1". With "-s s2 -- -s 1", for example, a
// parser that went on past "--" would let the later -s win, and the tree would no longer match
// site_s2.
INSTANTIATE_TEST_SUITE_P(E2e, OptionOrderE2e,
                         ::testing::Values(order_case{"LaterOptionWins", {"-s", "1", "-s", "s2"}},
                                           order_case{"PlainWordEndsOptions", {"-s", "s2", "then", "-s", "1"}},
                                           order_case{"LoneDashEndsOptions", {"-s", "s2", "-", "-s", "1"}},
                                           order_case{"DoubleDashEndsOptions", {"-s", "s2", "--", "-s", "1"}}),
                         [](const ::testing::TestParamInfo<order_case>& info) { return info.param.name; });

}  // namespace
