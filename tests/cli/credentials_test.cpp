/*
 * Checks how a user name and a token are gathered for an account: the netrc parser, the host name
 * built from account and domain, and the lookup that combines command line, environment, netrc and
 * prompt. The parser tests work on plain strings. The lookup tests hand look_up_credentials the
 * callbacks of a scripted_system, which answers from maps in memory and records reads, warnings
 * and prompts, so the machine's own environment, home folder and terminal play no part. Settings
 * go in with the command line's values and come back filled in; the recordings are then read from
 * the same object that made the callbacks.
 */
#include "cli/credentials.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace folvane::cli {
namespace {

const std::string host = "acme.folvane.com";

struct netrc_case {
    const char* label;
    std::string text;
    // Without a value the search must find nothing at all, which differs from an entry whose login
    // and password are both empty.
    std::optional<netrc_entry> expected;
};

netrc_entry entry(std::string login, std::string password) { return {std::move(login), std::move(password)}; }

TEST(NetrcEntry, FoundAsAnyNetrcReaderWouldFindIt) {
    // A word is judged by its place: in "account login password p" the word login is the account's
    // value, so the entry has a password and no login. In quotes a backslash just keeps the next
    // character, so \n gives the letter n and not a line feed. A macro body runs to an empty line,
    // and one holding a lone carriage return counts as empty. A default entry is kept as a
    // fallback while the search for the machine goes on, which is why its position in the file
    // does not matter.
    const netrc_case cases[] = {
        {"MatchingMachineAmongSeveral",
         "machine other.folvane.com login o password op\n"
         "machine acme.folvane.com login ardlow password trombacule\n"
         "machine acme.folvane.org login x password xp\n",
         entry("ardlow", "trombacule")},
        {"OneLineManyEntries", "machine a login b password c machine acme.folvane.com login d password e",
         entry("d", "e")},
        {"FirstMatchWins", "machine acme.folvane.com login one password p1\nmachine acme.folvane.com login two password p2",
         entry("one", "p1")},
        {"HostLetterCaseAside", "machine ACME.Folvane.COM login a password b", entry("a", "b")},
        {"DefaultWhenNoMachineMatches", "machine other login o password op\ndefault login d password dp\n",
         entry("d", "dp")},
        {"MachineBeatsAnEarlierDefault", "default login d password dp\nmachine acme.folvane.com login m password mp",
         entry("m", "mp")},
        {"NeitherMachineNorDefault", "machine other login o password op\n", std::nullopt},
        {"HostWithoutDomainDoesNotMatch", "machine acme login o password op\n", std::nullopt},
        {"Empty", "", std::nullopt},
        {"LoginAlone", "machine acme.folvane.com login ardlow", entry("ardlow", "")},
        {"PasswordAlone", "machine acme.folvane.com password trombacule", entry("", "trombacule")},
        {"EntryEndsAtTheNextMachine", "machine acme.folvane.com login a\nmachine other login b password c",
         entry("a", "")},
        {"QuotedWithSpacesAndEscapes",
         R"(machine acme.folvane.com login "Ard Low" password "a b\"c\\d\ne")", entry("Ard Low", "a b\"c\\dne")},
        {"QuotedEmpty", R"(machine acme.folvane.com login "" password x)", entry("", "x")},
        {"BackslashInAPlainToken", R"(machine acme.folvane.com login a\ b password c\"d)", entry("a b", "c\"d")},
        {"UnterminatedQuoteRunsToTheEnd", "machine acme.folvane.com password \"ab cd\n", entry("", "ab cd\n")},
        {"CommentLinesAndTrailingComments",
         "# machine acme.folvane.com login evil password evil\n"
         "machine acme.folvane.com # the account\n"
         "  login ardlow # me\n"
         "  password trombacule\n",
         entry("ardlow", "trombacule")},
        // A value may begin with "#"; so may a quoted word where a keyword stands.
        {"HashStartingAValue", "machine acme.folvane.com login \"#x\" password #secret", entry("#x", "#secret")},
        {"MacroBodySkipped",
         "macdef init\n"
         "machine acme.folvane.com login evil password evil\n"
         "cd /\n"
         "\n"
         "machine acme.folvane.com login ardlow password trombacule\n",
         entry("ardlow", "trombacule")},
        {"MacroInsideAnEntry",
         "machine acme.folvane.com login ardlow macdef up\n  login evil password evil\n  \t\nmachine x password trombacule",
         entry("ardlow", "")},
        {"MacroToTheEnd", "machine acme.folvane.com login a macdef m\npassword evil\n", entry("a", "")},
        {"AccountValueIsNoKeyword", "machine acme.folvane.com account login password p", entry("", "p")},
        {"UnknownWordsIgnored", "machine acme.folvane.com port 21 login a password b", entry("a", "b")},
        {"WindowsLineEndsAndByteOrderMark",
         "\xEF\xBB\xBFmacdef m\r\nlogin evil\r\n\r\nmachine acme.folvane.com\r\nlogin a\r\npassword b\r\n", entry("a", "b")},
        {"TabsAndFormFeeds", "machine\tacme.folvane.com\fpassword\vb", entry("", "b")},
    };
    for (const netrc_case& c : cases) {
        // The rows share one test body, so the label is what tells which row a failure came from.
        SCOPED_TRACE(c.label);
        std::optional<netrc_entry> found = find_netrc_entry(c.text, host);
        // Must be an ASSERT: once it holds, a found entry implies an expected one, so the
        // dereferences of c.expected below are valid. A mismatch ends the whole test, and later
        // rows are not run.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (!found) continue;
        EXPECT_EQ(found->login, c.expected->login);
        EXPECT_EQ(found->password, c.expected->password);
    }
}

TEST(AccountHost, IsTheServiceHostWithoutPort) {
    EXPECT_EQ(account_host("acme", "folvane.com"), "acme.folvane.com");
    // A netrc machine name has no port, so "folvane.localhost:47531" must lose everything from the
    // colon on before the account is put in front.
    EXPECT_EQ(account_host("acme", "folvane.localhost:47531"), "acme.folvane.localhost");
}

// The system as the lookup sees it, scripted; built by chained calls.
struct scripted_system {
    std::map<std::string, std::string> variables;
    // netrc_path below is spelled out from this folder, so the two must change together.
    std::string home = "/home/me";
    // Decides which file names are tried in the home folder: the Windows rows expect _netrc before
    // .netrc.
    fsutil::path_rules rules = fsutil::path_rules::posix;
    std::map<std::string, std::string> files;  // the files that can be read
    // Kept apart from files, so a path can be marked here whether or not it can be read.
    std::set<std::string> open_to_others;
    bool terminal = false;
    std::string answer;

    // What the lookup did, in call order. The lists are not cleared between lookups, so a second
    // lookup on the same system adds to them.
    std::vector<std::string> reads;
    std::vector<std::string> warnings;
    std::vector<std::string> prompts;

    // Changes this object and returns a copy of it. The copy is what lets a chain start from the
    // temporary of given() and end in a value that can be stored in a table row; on a named system
    // the change stays as well.
    scripted_system variable(const std::string& name, const std::string& value) {
        variables[name] = value;
        return *this;
    }
    scripted_system file(const std::string& path, const std::string& text, bool others_can_read = false) {
        files[path] = text;
        // The mark is only ever added: giving the same path again with false replaces the text but
        // leaves it open to others.
        if (others_can_read) open_to_others.insert(path);
        return *this;
    }
    // Sets folder and rules together, because a Windows path under posix rules would be joined and
    // searched in the wrong way.
    scripted_system windows_home(const std::string& folder) {
        home = folder;
        rules = fsutil::path_rules::windows;
        return *this;
    }
    // An empty string stands for having no home folder. The NoHomeFolder row still scripts a
    // readable file at netrc_path to show that it is not picked up.
    scripted_system no_home() {
        home.clear();
        return *this;
    }
    // Being at a terminal and typing something are separate facts: at_terminal("") still expects
    // the prompt to be shown, with an empty answer.
    scripted_system at_terminal(const std::string& typed) {
        terminal = true;
        answer = typed;
        return *this;
    }

    // The callbacks hold a pointer to this object, so it must outlive the result and stay where it
    // is. Home, rules and the presence of a terminal are taken when this is called; variables,
    // files and the answer are looked up at each callback, so later changes to those are seen.
    credential_sources sources() {
        credential_sources s;
        s.variable = [this](const std::string& name) {
            auto found = variables.find(name);
            // An unset variable and one set to nothing look the same to the lookup, which
            // therefore has to treat an empty value as none.
            return found == variables.end() ? std::string() : found->second;
        };
        s.home = home;
        s.rules = rules;
        s.read = [this](const std::string& path) -> std::optional<std::string> {
            // Recorded before the search, so an attempt on a missing file counts as a read too.
            reads.push_back(path);
            auto found = files.find(path);
            if (found == files.end()) return std::nullopt;
            return found->second;
        };
        s.others_can_read = [this](const std::string& path) { return open_to_others.count(path) > 0; };
        s.warn = [this](const std::string& line) { warnings.push_back(line); };
        // Without a terminal ask is left as constructed, and that is how the lookup learns that it
        // cannot prompt.
        if (terminal) {
            s.ask = [this](const std::string& prompt) {
                prompts.push_back(prompt);
                return answer;
            };
        }
        return s;
    }
};

scripted_system given() { return {}; }

struct lookup_case {
    const char* label;
    std::string user;   // from the command line
    std::string token;  // from the command line
    scripted_system system;
    std::string expected_user;
    std::string expected_token;
    // Compared as whole lists, so a row with none also requires that no prompt or warning was
    // issued.
    std::vector<std::string> expected_prompts;
    std::vector<std::string> expected_warnings;
};

const std::string netrc_path = "/home/me/.netrc";
// The machine name has to match the account and domain the lookup tests use, acme and folvane.com;
// otherwise the netrc rows would find no entry.
const std::string acme_entry = "machine acme.folvane.com login n-user password n-token\n";
// Holds the user and the account, so a row that expects it must end up with the user ardlow. That
// is why PromptForTheNetrcUser brings its own netrc entry instead of acme_entry.
const std::string prompt = "Token or password for ardlow at acme: ";
const std::vector<std::string> none;

TEST(LookUpCredentials, TakesEachSourceInItsOrder) {
    // In EnvironmentBeforeNetrc the variable names n-user, the netrc's own login, so getting
    // e-token proves the order of sources and not a login mismatch. A netrc password is used only
    // if its login is the user in use or is absent: ardlow gets nothing from the n-user entry but
    // does get d-token from a default without login. A NETRC variable replaces the home folder's
    // file even when it names a missing one. Files open to others are still used, with a warning.
    std::vector<lookup_case> cases = {
        {"CommandLineAlone", "ardlow", "t", given().file(netrc_path, acme_entry).at_terminal("p"), "ardlow", "t",
         none, none},
        {"EnvironmentAlone", "", "", given().variable("FOLVANE_USER_ID", "e-user").variable("FOLVANE_API_TOKEN", "e-token"),
         "e-user", "e-token", none, none},
        {"CommandLineBeforeEnvironment", "ardlow", "t",
         given().variable("FOLVANE_USER_ID", "e-user").variable("FOLVANE_API_TOKEN", "e-token"), "ardlow", "t", none,
         none},
        {"NetrcAlone", "", "", given().file(netrc_path, acme_entry), "n-user", "n-token", none, none},
        {"EnvironmentBeforeNetrc", "", "",
         given().variable("FOLVANE_USER_ID", "n-user").variable("FOLVANE_API_TOKEN", "e-token").file(netrc_path, acme_entry),
         "n-user", "e-token", none, none},
        {"UserFromEnvironmentTokenFromNetrc", "", "",
         given().variable("FOLVANE_USER_ID", "n-user").file(netrc_path, acme_entry), "n-user", "n-token", none, none},
        {"UserFromNetrcTokenFromCommandLine", "", "t", given().file(netrc_path, acme_entry), "n-user", "t", none, none},
        // The password belongs to another login than the one in use.
        {"NetrcLoginDiffers", "ardlow", "", given().file(netrc_path, acme_entry), "ardlow", "", none, none},
        {"NetrcLoginDiffersThenPrompt", "ardlow", "", given().file(netrc_path, acme_entry).at_terminal("p-token"),
         "ardlow", "p-token", {prompt}, none},
        {"NetrcWithoutLoginServesAnyUser", "ardlow", "", given().file(netrc_path, "default password d-token"), "ardlow",
         "d-token", none, none},
        {"NetrcBeforePrompt", "", "", given().file(netrc_path, acme_entry).at_terminal("p"), "n-user", "n-token", none,
         none},
        {"PromptAlone", "ardlow", "", given().at_terminal("p-token"), "ardlow", "p-token", {prompt}, none},
        {"PromptForTheNetrcUser", "", "",
         given().file(netrc_path, "machine acme.folvane.com login ardlow").at_terminal("p"), "ardlow", "p", {prompt},
         none},
        {"PromptAnsweredEmpty", "ardlow", "", given().at_terminal(""), "ardlow", "", {prompt}, none},
        {"NoPromptWithoutTerminal", "ardlow", "", given(), "ardlow", "", none, none},
        // The prompt asks for the token alone.
        {"NoPromptWithoutUser", "", "", given().at_terminal("p-token"), "", "", none, none},
        {"EmptyVariablesCountAsNone", "", "",
         given().variable("FOLVANE_USER_ID", "").variable("FOLVANE_API_TOKEN", "").file(netrc_path, acme_entry),
         "n-user", "n-token", none, none},
        {"NetrcVariableNamesTheFile", "", "",
         given().variable("NETRC", "/etc/my netrc").file("/etc/my netrc", acme_entry).file(netrc_path, "default login x password y"),
         "n-user", "n-token", none, none},
        {"NetrcVariableNamingNothing", "", "", given().variable("NETRC", "/missing").file(netrc_path, acme_entry), "", "",
         none, none},
        {"NoHomeFolder", "", "", given().no_home().file(netrc_path, acme_entry), "", "", none, none},
        {"OthersCanRead", "", "", given().file(netrc_path, acme_entry, true), "n-user", "n-token", none,
         {"Warn: Others can read " + netrc_path}},
        {"WindowsUnderscoreNetrcFirst", "", "",
         given().windows_home("C:\\Users\\me").file("C:\\Users\\me\\_netrc", acme_entry).file("C:\\Users\\me\\.netrc", "default login x password y"),
         "n-user", "n-token", none, none},
        {"WindowsDotNetrcWhenNoUnderscore", "", "",
         given().windows_home("C:\\Users\\me").file("C:\\Users\\me\\.netrc", acme_entry, true), "n-user", "n-token", none,
         {"Warn: Others can read C:\\Users\\me\\.netrc"}},
    };
    // Not const, because sources() hands out callbacks that write into the row's own system, where
    // the checks below read them.
    for (lookup_case& c : cases) {
        SCOPED_TRACE(c.label);
        // Fresh for each row, since the lookup keeps values that are already set and would carry
        // one row's result into the next.
        run_settings settings;
        settings.site_name = "acme";
        settings.user_id = c.user;
        settings.api_token = c.token;
        look_up_credentials(settings, "folvane.com", c.system.sources());
        EXPECT_EQ(settings.user_id, c.expected_user);
        EXPECT_EQ(settings.api_token, c.expected_token);
        EXPECT_EQ(c.system.prompts, c.expected_prompts);
        EXPECT_EQ(c.system.warnings, c.expected_warnings);
    }
}

// The netrc is opened only when it is needed, and nothing at all is done without an account name.
TEST(LookUpCredentials, ReadsNothingItDoesNotNeed) {
    // The command line gives the user and the environment the token, so the netrc has nothing left
    // to add. The file and the terminal are scripted all the same, so that a needless read would
    // succeed and be recorded.
    scripted_system system = given().variable("FOLVANE_API_TOKEN", "e").file(netrc_path, acme_entry).at_terminal("p");
    run_settings settings;
    settings.site_name = "acme";
    settings.user_id = "ardlow";
    look_up_credentials(settings, "folvane.com", system.sources());
    EXPECT_TRUE(system.reads.empty());

    // Clears the account name along with the rest, while the system stays the same. Its lists now
    // cover both lookups.
    settings = run_settings{};
    look_up_credentials(settings, "folvane.com", system.sources());
    EXPECT_TRUE(system.reads.empty());
    EXPECT_TRUE(system.prompts.empty());
    EXPECT_EQ(settings.user_id, "");
    // The token variable is still set to "e", so an empty token shows that not even the
    // environment was consulted.
    EXPECT_EQ(settings.api_token, "");
}

}  // namespace
}  // namespace folvane::cli
