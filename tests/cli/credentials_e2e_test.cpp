// Credentials from outside the command line, end to end: the environment, the netrc file and the
// prompt at a terminal, in their order, and never a token in anything the exporter prints.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/sample_account.h"

namespace ts = folvane::testing_support;

namespace {

using tree = std::map<std::string, std::string>;

const std::string credentials_message =
    "Site_name, user_id, and password are required. Try 'run -h' if you need help.\n";
const tree site_s2 = {{"s2/", ""}, {"s2/.folvane-export", ""}, {"s2/2000.html", ts::page_2000}};
// The account's host as a netrc names it: without the port.
const std::string host = "acme." + ts::test_domain.substr(0, ts::test_domain.rfind(':'));

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The sample account, served to this user and token only.
std::string account_for(const std::string& user, const std::string& token) {
    std::string account = ts::sample_account;
    account.replace(account.find("\"ardlow\""), 8, json_string(user));
    account.replace(account.find("\"trombacule\""), 12, json_string(token));
    return account;
}

struct CredentialsE2e : ::testing::Test {
    std::string root = ts::make_temp_dir();
    std::string home = root + "/home";
    std::string out = root + "/out";

    void SetUp() override { ts::write_files(root, {{"home/", ""}, {"out/", ""}}); }

    void write_netrc(const std::string& name, const std::string& text, mode_t mode = 0600) {
        ts::write_files(home, {{name, text}});
        ASSERT_EQ(::chmod((home + "/" + name).c_str(), mode), 0);
    }

    // The run printed and wrote none of the secrets.
    void expect_kept(const ts::run_result& result, const std::vector<std::string>& secrets) {
        for (const std::string& secret : secrets) {
            EXPECT_EQ(result.out.find(secret), std::string::npos) << secret << " printed:\n" << result.out;
            EXPECT_EQ(result.err.find(secret), std::string::npos) << secret << " printed:\n" << result.err;
            for (const auto& [path, bytes] : ts::read_tree(out))
                EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " written to " << path;
        }
    }

    // Every request carried these credentials, and the site was exported.
    void expect_exported_as(const ts::run_result& result, const std::string& user, const std::string& token) {
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(ts::read_tree(out), site_s2);
        std::vector<ts::logged_request> requests = ts::shared_service().requests();
        EXPECT_EQ(requests.size(), 5u);
        for (const ts::logged_request& request : requests)
            EXPECT_EQ(request.authorization, ts::basic_authorization(user, token)) << request.path;
    }
};

std::vector<std::string> warnings_of(const std::string& err) {
    std::vector<std::string> warnings;
    for (const std::string& line : ts::lines_of(err))
        if (line.rfind("Warn: ", 0) == 0) warnings.push_back(line);
    return warnings;
}

struct source_case {
    std::string name;
    std::vector<std::string> args;  // after -n acme
    std::vector<std::string> env;
    std::string netrc;              // ~/.netrc ("": none)
    std::string user;               // the credentials the service takes and the requests must carry
    std::string token;
    std::vector<std::string> losing;  // tokens of the sources that do not count
};

struct SourcesE2e : CredentialsE2e, ::testing::WithParamInterface<source_case> {};

TEST_P(SourcesE2e, EachInItsOrder) {
    const source_case& c = GetParam();
    ts::load_service(account_for(c.user, c.token));
    if (!c.netrc.empty()) write_netrc(".netrc", c.netrc);
    std::vector<std::string> args = {"-n", "acme"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", out, "-s", "s2"});
    ts::run_options options;
    options.env = c.env;

    ts::run_result result = ts::run_exporter(args, home, options);

    expect_exported_as(result, c.user, c.token);
    EXPECT_EQ(warnings_of(result.err), std::vector<std::string>{});
    std::vector<std::string> secrets = c.losing;
    secrets.push_back(c.token);
    expect_kept(result, secrets);
}

const std::string env_user = "FOLVANE_USER_ID=ardlow";
const std::string env_token = "FOLVANE_API_TOKEN=env-s3cret";

INSTANTIATE_TEST_SUITE_P(
    E2e, SourcesE2e,
    ::testing::Values(
        source_case{"EnvironmentAlone", {}, {env_user, env_token}, "", "ardlow", "env-s3cret", {}},
        source_case{"NetrcAlone", {}, {}, "machine " + host + " login ardlow password netrc-s3cret\n", "ardlow",
                    "netrc-s3cret", {}},
        source_case{"CommandLineBeforeEnvironment",
                    {"-u", "ardlow", "-p", "cli-s3cret"},
                    {"FOLVANE_USER_ID=env-user", env_token},
                    "",
                    "ardlow",
                    "cli-s3cret",
                    {"env-s3cret"}},
        source_case{"CommandLineBeforeNetrc",
                    {"-u", "ardlow", "-p", "cli-s3cret"},
                    {},
                    "machine " + host + " login ardlow password netrc-s3cret\n",
                    "ardlow",
                    "cli-s3cret",
                    {"netrc-s3cret"}},
        source_case{"EnvironmentBeforeNetrc",
                    {},
                    {env_user, env_token},
                    "machine " + host + " login netrc-user password netrc-s3cret\n",
                    "ardlow",
                    "env-s3cret",
                    {"netrc-s3cret"}},
        source_case{"UserOnTheCommandLineTokenInTheEnvironment", {"-u", "ardlow"}, {env_token}, "", "ardlow",
                    "env-s3cret", {}},
        source_case{"UserInTheEnvironmentTokenInTheNetrc",
                    {},
                    {env_user},
                    "machine " + host + " login ardlow password netrc-s3cret\n",
                    "ardlow",
                    "netrc-s3cret",
                    {}},
        source_case{"UserInTheNetrcTokenInTheEnvironment",
                    {},
                    {env_token},
                    "machine " + host + " login ardlow password netrc-s3cret\n",
                    "ardlow",
                    "env-s3cret",
                    {"netrc-s3cret"}},
        // Another account, the same host with a port, a macro and comments all hold decoys.
        source_case{"NetrcOfSeveralEntries",
                    {},
                    {},
                    "# every account\n"
                    "machine other." + host.substr(5) + " login ardlow password other-s3cret\n"
                    "macdef init\n"
                    "machine " + host + " login ardlow password macro-s3cret\n"
                    "\n"
                    "machine " + ts::api_host + " login ardlow password port-s3cret\n"
                    "machine " + host + "   # the documentation\n"
                    "  login \"ardlow\"\n"
                    "  password \"tromba cule \\\"q\\\" \\\\ end\"  # quoted\n"
                    "default login ardlow password default-s3cret\n",
                    "ardlow",
                    "tromba cule \"q\" \\ end",
                    {"other-s3cret", "macro-s3cret", "port-s3cret", "default-s3cret"}},
        source_case{"NetrcDefaultEntry",
                    {"-u", "ardlow"},
                    {},
                    "machine other." + host.substr(5) + " login x password other-s3cret\n"
                    "default password default-s3cret\n",
                    "ardlow",
                    "default-s3cret",
                    {"other-s3cret"}}),
    [](const ::testing::TestParamInfo<source_case>& info) { return info.param.name; });

// $NETRC names the file; the one in the home folder is not read then.
TEST_F(CredentialsE2e, NetrcVariableNamesTheFile) {
    ts::load_service(account_for("ardlow", "named-s3cret"));
    write_netrc(".netrc", "default login ardlow password home-s3cret\n");
    std::string named = root + "/my netrc";
    ts::write_files(root, {{"my netrc", "machine " + host + " login ardlow password named-s3cret\n"}});
    ASSERT_EQ(::chmod(named.c_str(), 0600), 0);
    ts::run_options options;
    options.env = {"NETRC=" + named};

    ts::run_result result = ts::run_exporter({"-n", "acme", "-o", out, "-s", "s2"}, home, options);

    expect_exported_as(result, "ardlow", "named-s3cret");
    expect_kept(result, {"named-s3cret", "home-s3cret"});
}

// On Windows _netrc comes first, and .netrc serves when there is none; elsewhere only .netrc counts.
TEST_F(CredentialsE2e, WindowsReadsUnderscoreNetrcFirst) {
    std::string expected = ts::windows_exporter ? "underscore-s3cret" : "dot-s3cret";
    ts::load_service(account_for("ardlow", expected));
    write_netrc("_netrc", "machine " + host + " login ardlow password underscore-s3cret\n");
    write_netrc(".netrc", "machine " + host + " login ardlow password dot-s3cret\n");

    ts::run_result result = ts::run_exporter({"-n", "acme", "-o", out, "-s", "s2"}, home);

    expect_exported_as(result, "ardlow", expected);
    expect_kept(result, {"underscore-s3cret", "dot-s3cret"});

    if (!ts::windows_exporter) return;
    ASSERT_EQ(::unlink((home + "/_netrc").c_str()), 0);
    ts::load_service(account_for("ardlow", "dot-s3cret"));
    std::filesystem::remove_all(out + "/s2");

    result = ts::run_exporter({"-n", "acme", "-o", out, "-s", "s2"}, home);

    expect_exported_as(result, "ardlow", "dot-s3cret");
}

// A netrc that others may read still serves, with a warning on standard error.
TEST_F(CredentialsE2e, NetrcThatOthersCanReadIsUsedWithAWarning) {
    ts::load_service(account_for("ardlow", "netrc-s3cret"));
    write_netrc(".netrc", "machine " + host + " login ardlow password netrc-s3cret\n", 0644);

    ts::run_result result = ts::run_exporter({"-n", "acme", "-o", out, "-s", "s2"}, home);

    expect_exported_as(result, "ardlow", "netrc-s3cret");
    EXPECT_EQ(warnings_of(result.err), std::vector<std::string>{"Warn: Others can read " + ts::printed_path(home, ".netrc")});
    EXPECT_EQ(result.out.find("Others can read"), std::string::npos);
    expect_kept(result, {"netrc-s3cret"});
}

struct missing_case {
    std::string name;
    std::vector<std::string> args;  // after -n acme
    std::vector<std::string> env;
    std::string netrc;
    std::vector<std::string> secrets;
};

struct StillMissingE2e : CredentialsE2e, ::testing::WithParamInterface<missing_case> {};

// When no source gives both, the credentials message comes as without them, before any request.
TEST_P(StillMissingE2e, EndsWithTheCredentialsMessage) {
    const missing_case& c = GetParam();
    ts::fake_service& service = ts::load_service(ts::sample_account);
    if (!c.netrc.empty()) write_netrc(".netrc", c.netrc);
    std::vector<std::string> args = {"-n", "acme"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ts::run_options options;
    options.env = c.env;

    ts::run_result result = ts::run_exporter(args, home, options);

    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, credentials_message);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(service.requests().empty());
    expect_kept(result, c.secrets);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, StillMissingE2e,
    ::testing::Values(
        missing_case{"NoSource", {"-u", "ardlow"}, {}, "", {}},
        missing_case{"TokenWithoutUser", {}, {env_token}, "", {"env-s3cret"}},
        missing_case{"EmptyVariables", {}, {"FOLVANE_USER_ID=", "FOLVANE_API_TOKEN="}, "", {}},
        // The netrc's password belongs to another login.
        missing_case{"NetrcLoginIsNotTheUser",
                     {"-u", "someone"},
                     {},
                     "machine " + host + " login ardlow password netrc-s3cret\n",
                     {"netrc-s3cret"}},
        missing_case{"NetrcLoginIsNotTheEnvironmentUser",
                     {},
                     {"FOLVANE_USER_ID=someone"},
                     "machine " + host + " login ardlow password netrc-s3cret\n",
                     {"netrc-s3cret"}},
        missing_case{"NetrcForAnotherHostOnly", {}, {}, "machine other.example login ardlow password netrc-s3cret\n",
                     {"netrc-s3cret"}},
        missing_case{"NetrcVariableNamingNothing", {}, {"NETRC=/nonexistent/netrc"}, "", {}}),
    [](const ::testing::TestParamInfo<missing_case>& info) { return info.param.name; });

// A netrc that cannot be read as a file is passed over without a word.
TEST_F(CredentialsE2e, UnreadableNetrcIsPassedOverInSilence) {
    ts::load_service(ts::sample_account);
    // A folder cannot be read as a file by anyone, root included.
    ts::write_files(home, {{".netrc/", ""}});

    ts::run_result result = ts::run_exporter({"-n", "acme", "-u", "ardlow"}, home);

    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, credentials_message);
    EXPECT_EQ(result.err, "");

    if (::geteuid() == 0 || ts::windows_exporter) return;  // permissions bind neither
    std::filesystem::remove(home + "/.netrc");
    write_netrc(".netrc", "default login ardlow password netrc-s3cret\n", 0);

    result = ts::run_exporter({"-n", "acme", "-u", "ardlow"}, home);

    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, credentials_message);
    EXPECT_EQ(result.err, "");
}

// A token that the service refuses ends the run as ever, and is not shown in the error.
TEST_F(CredentialsE2e, RefusedTokenIsNotPrinted) {
    ts::load_service(ts::sample_account);
    ts::run_options options;
    options.env = {env_user, env_token};

    ts::run_result result = ts::run_exporter({"-n", "acme", "-o", out}, home, options);

    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.out.find("Error connecting to server (401)"), std::string::npos) << result.out;
    expect_kept(result, {"env-s3cret"});
}

// --- the prompt ---
// Under wine the terminal is a Windows console drawn on it: Enter arrives as "\r" (as a terminal
// sends it), the end of input is Ctrl-Z and Enter, and what is shown carries the console's own
// control sequences (the prompt's final space may become a cursor move).

const std::string prompt = "Token or password for ardlow at acme: ";
const std::string shown_prompt = "Token or password for ardlow at acme:";
const std::string enter = "\r";
const std::string end_of_input = ts::windows_exporter ? "\x1a\r" : "\x04";

struct PromptE2e : CredentialsE2e {
    ts::run_options at_terminal() {
        ts::run_options options;
        options.terminal_input = true;
        options.terminal_errors = true;
        options.time_limit = std::chrono::seconds(60);
        return options;
    }

    // Waits for the prompt and for the echo to go off. (Wine's console turns the terminal's own
    // echo off for good, but only some time after it has drawn the prompt; what is typed before
    // reaches it changed by the terminal.)
    static bool asked(const ts::exporter_process& exporter) {
        if (!ts::wait_for_error_output(exporter, shown_prompt, std::chrono::seconds(60))) return false;
        for (int i = 0; i < 600 && ts::terminal_echoes(exporter); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !ts::terminal_echoes(exporter);
    }
};

// The token typed at the prompt is not echoed, and the terminal echoes again afterwards.
TEST_F(PromptE2e, AnsweredWithoutEcho) {
    ts::load_service(account_for("ardlow", "typed-s3cret"));
    ts::exporter_process exporter =
        ts::start_exporter({"-n", "acme", "-u", "ardlow", "-o", out, "-s", "s2"}, home, at_terminal());
    ASSERT_TRUE(asked(exporter));

    ts::type_on_terminal(exporter, "typed-s3cret" + enter);
    ts::run_result result = ts::wait_for_end(exporter, std::chrono::seconds(60));

    expect_exported_as(result, "ardlow", "typed-s3cret");
    if (!ts::windows_exporter) {
        EXPECT_EQ(result.err.rfind(prompt + "\r\n", 0), 0u) << result.err;
    }
    EXPECT_TRUE(ts::terminal_echoes(exporter));
    expect_kept(result, {"typed-s3cret"});
}

struct unanswered_case {
    std::string name;
    std::string typed;
    int status;
    std::string out;
};

struct UnansweredPromptE2e : PromptE2e, ::testing::WithParamInterface<unanswered_case> {};

// An empty answer and the end of input count as no token; Ctrl-C ends the run as anywhere else.
// Either way the terminal echoes again.
TEST_P(UnansweredPromptE2e, LeavesTheTerminalAsItWas) {
    const unanswered_case& c = GetParam();
    ts::fake_service& service = ts::load_service(ts::sample_account);
    ts::exporter_process exporter = ts::start_exporter({"-n", "acme", "-u", "ardlow", "-o", out}, home, at_terminal());
    ASSERT_TRUE(asked(exporter));

    ts::type_on_terminal(exporter, c.typed);
    ts::run_result result = ts::wait_for_end(exporter, std::chrono::seconds(60));

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    if (!ts::windows_exporter) {
        EXPECT_EQ(result.err, prompt + "\r\n");
    }
    EXPECT_TRUE(ts::terminal_echoes(exporter));
    EXPECT_TRUE(service.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(E2e, UnansweredPromptE2e,
                         ::testing::Values(unanswered_case{"Empty", enter, 2, credentials_message},
                                           unanswered_case{"EndOfInput", end_of_input, 2, credentials_message},
                                           unanswered_case{"Interrupted", "\x03", 128 + 2, ""}),
                         [](const ::testing::TestParamInfo<unanswered_case>& info) { return info.param.name; });

struct no_prompt_case {
    std::string name;
    bool input_on_terminal;
    bool errors_on_terminal;
    std::vector<std::string> args;  // after -n acme -u ardlow
    std::vector<std::string> env;
    std::string netrc;
    bool exported;  // else the credentials message
};

struct NoPromptE2e : PromptE2e, ::testing::WithParamInterface<no_prompt_case> {};

// No prompt unless both streams are terminals, nor when another source gave the token.
TEST_P(NoPromptE2e, WhenNotNeededOrNotPossible) {
    const no_prompt_case& c = GetParam();
    ts::fake_service& service = ts::load_service(account_for("ardlow", "other-s3cret"));
    if (!c.netrc.empty()) write_netrc(".netrc", c.netrc);
    std::vector<std::string> args = {"-n", "acme", "-u", "ardlow", "-o", out, "-s", "s2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ts::run_options options = at_terminal();
    options.terminal_input = c.input_on_terminal;
    options.terminal_errors = c.errors_on_terminal;
    options.env = c.env;

    ts::run_result result = ts::run_exporter(args, home, options);

    EXPECT_EQ(result.err.find("Token or password"), std::string::npos) << result.err;
    if (c.exported) {
        expect_exported_as(result, "ardlow", "other-s3cret");
    } else {
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, credentials_message);
        EXPECT_TRUE(service.requests().empty());
    }
    expect_kept(result, {"other-s3cret"});
}

INSTANTIATE_TEST_SUITE_P(
    E2e, NoPromptE2e,
    ::testing::Values(
        no_prompt_case{"ErrorsNotATerminal", true, false, {}, {}, "", false},
        no_prompt_case{"InputNotATerminal", false, true, {}, {}, "", false},
        no_prompt_case{"TokenOnTheCommandLine", true, true, {"-p", "other-s3cret"}, {}, "", true},
        no_prompt_case{"TokenInTheEnvironment", true, true, {}, {"FOLVANE_API_TOKEN=other-s3cret"}, "", true},
        no_prompt_case{"TokenInTheNetrc", true, true, {}, {}, "machine " + host + " password other-s3cret\n", true}),
    [](const ::testing::TestParamInfo<no_prompt_case>& info) { return info.param.name; });

}  // namespace
