/*
 * Checks the command line from raw arguments to settings, and the small validators and texts
 * around it. A table of argument lists is run through parse_command_line, and the outcome is
 * compared first, the settings only for a successful parse. Values are stored as typed; the number
 * of requests and the account name have their own checks, tested separately. The last tests cover
 * the home folder and change the real environment of the process, with a guard that puts the
 * variable back.
 */
#include "cli/options.h"
#include "fsutil/terminal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/portable.h"

namespace folvane::cli {
namespace {

struct command_case {
    const char* label;
    // The arguments alone, without the program name: the first element is already parsed as an
    // option.
    std::vector<std::string> args;
    parse_outcome outcome;
    run_settings expected;  // compared only when the outcome is run
};

// Builds expected settings from the short option letters, starting from the defaults, so a row
// names just the fields it changes. A letter without a case is ignored silently, so a new option
// needs a case here before rows can use it.
run_settings with(std::initializer_list<std::pair<char, std::string>> fields) {
    run_settings s;
    for (const auto& [letter, value] : fields) {
        switch (letter) {
            case 'n': s.site_name = value; break;
            case 'u': s.user_id = value; break;
            case 'p': s.api_token = value; break;
            case 't': s.template_folder = value; break;
            case 'o': s.output_folder = value; break;
            case 's': s.site_id = value; break;
            case 'm': s.manual_id = value; break;
            case 'a': s.article_id = value; break;
            case 'M': s.manual_file_name = value; break;
            case 'i': s.object_identifier = value; break;
            case 'j': s.jobs = value; break;
        }
    }
    return s;
}

// Compares field by field, so a failure names the field and the remaining ones are still checked.
// A field added to run_settings has to be added here too, or a wrong value in it would go
// unnoticed.
void expect_same(const run_settings& got, const run_settings& want, const char* label) {
    SCOPED_TRACE(label);
    EXPECT_EQ(got.site_name, want.site_name);
    EXPECT_EQ(got.user_id, want.user_id);
    EXPECT_EQ(got.api_token, want.api_token);
    EXPECT_EQ(got.template_folder, want.template_folder);
    EXPECT_EQ(got.output_folder, want.output_folder);
    EXPECT_EQ(got.site_id, want.site_id);
    EXPECT_EQ(got.manual_id, want.manual_id);
    EXPECT_EQ(got.article_id, want.article_id);
    EXPECT_EQ(got.manual_file_name, want.manual_file_name);
    EXPECT_EQ(got.object_identifier, want.object_identifier);
    EXPECT_EQ(got.jobs, want.jobs);
}

constexpr auto run = parse_outcome::run;
constexpr auto help = parse_outcome::help;
constexpr auto bad = parse_outcome::syntax_error;

TEST(CommandLine, TableOfCommandLines) {
    // An option that needs a value takes the next argument whatever it looks like, so "-n --" sets
    // the name to "--". A long name may be shortened while it stays unique: --ou and --ob work,
    // but --o fits both output_folder and object_identifier. -M counts only if the manual ID is
    // non-empty at that moment, so after "-m 7 -M a -m '' -M b" the name is still a. Help is the
    // outcome only if the rest parses: "-h -x" is an error, while "-h word -x" is help because
    // word ends parsing first.
    const std::vector<command_case> cases = {
        {"nothing", {}, run, with({})},
        {"every short option",
         {"-n", "acct", "-u", "me", "-p", "pw", "-t", "tpl", "-o", "out", "-s", "1", "-m", "2", "-a", "3",
          "-M", "toc", "-i", "title"},
         run,
         with({{'n', "acct"}, {'u', "me"}, {'p', "pw"}, {'t', "tpl"}, {'o', "out"}, {'s', "1"}, {'m', "2"},
               {'a', "3"}, {'M', "toc"}, {'i', "title"}})},
        {"every long option, both value forms",
         {"--site_name", "acct", "--user_id=me", "--password", "pw", "--template_folder=tpl", "--output_folder",
          "out", "--site_id=1", "--manual_id", "2", "--article_id=3", "--manual_file_name", "toc",
          "--object_identifier=title_id"},
         run,
         with({{'n', "acct"}, {'u', "me"}, {'p', "pw"}, {'t', "tpl"}, {'o', "out"}, {'s', "1"}, {'m', "2"},
               {'a', "3"}, {'M', "toc"}, {'i', "title_id"}})},
        {"glued short values", {"-nacct", "-ume", "-p-x"}, run, with({{'n', "acct"}, {'u', "me"}, {'p', "-x"}})},
        {"value that looks like an option", {"-p", "-x", "-n", "--", "-u", "-h"}, run,
         with({{'p', "-x"}, {'n', "--"}, {'u', "-h"}})},
        {"long value that looks like an option", {"--password", "--site_id"}, run, with({{'p', "--site_id"}})},
        {"empty value in the next argument", {"-n", "", "-u", "x"}, run, with({{'u', "x"}})},
        {"first = splits", {"--pass=a=b"}, run, with({{'p', "a=b"}})},
        {"empty value after =", {"--user_id=", "-n", "a"}, run, with({{'n', "a"}})},
        {"unique prefixes", {"--pass", "pw", "--ou", "out", "--ob", "title", "--t=tpl", "--manual_i", "7"}, run,
         with({{'p', "pw"}, {'o', "out"}, {'i', "title"}, {'t', "tpl"}, {'m', "7"}})},
        {"plain word first ends parsing", {"word", "-n", "acct"}, run, with({})},
        {"plain word later ends parsing", {"-n", "acct", "word", "-u", "me", "-x"}, run, with({{'n', "acct"}})},
        {"empty argument ends parsing", {"-n", "acct", "", "-x"}, run, with({{'n', "acct"}})},
        {"lone dash ends parsing", {"-n", "acct", "-", "-x"}, run, with({{'n', "acct"}})},
        {"double dash ends parsing and is dropped", {"-n", "acct", "--", "-u", "me", "-x"}, run,
         with({{'n', "acct"}})},
        {"later occurrence wins", {"-n", "first", "-n", "second", "--site_name=third", "-n", "fourth"}, run,
         with({{'n', "fourth"}})},
        {"-M after -m is kept", {"-m", "7", "-M", "toc"}, run, with({{'m', "7"}, {'M', "toc"}})},
        {"-M before -m is dropped", {"-M", "toc", "-m", "7"}, run, with({{'m', "7"}})},
        {"-M after empty -m is dropped", {"-m", "", "-M", "toc"}, run, with({})},
        {"-M after -m was emptied keeps the earlier name", {"-m", "7", "-M", "a", "-m", "", "-M", "b"}, run,
         with({{'M', "a"}})},
        {"-i in another letter case kept as given", {"-i", "Title"}, run, with({{'i', "Title"}})},
        {"-i empty", {"-i", ""}, run, with({{'i', ""}})},
        {"-j in both forms, the value checked later", {"-j4", "--jobs", "16", "--j=x"}, run, with({{'j', "x"}})},

        {"-h alone", {"-h"}, help, {}},
        {"-h after credentials", {"-n", "a", "-u", "b", "-p", "c", "-h"}, help, {}},
        {"-h clustered with n", {"-hn", "acct"}, help, {}},
        {"-h with a trailing plain word", {"-h", "word", "-x"}, help, {}},
        {"-h then -n still needs its value", {"-h", "-n"}, bad, {}},

        {"unknown letter", {"-x"}, bad, {}},
        {"-h then unknown letter", {"-h", "-x"}, bad, {}},
        {"unknown letter in a cluster", {"-hx"}, bad, {}},
        {"unknown option before -h", {"-q", "-h"}, bad, {}},
        {"missing short value at the end", {"-n", "acct", "-u"}, bad, {}},
        {"missing long value at the end", {"--password"}, bad, {}},
        {"unknown long name", {"--verbose", "x"}, bad, {}},
        {"unknown long name with =", {"--colour=red"}, bad, {}},
        {"no long -h", {"--h"}, bad, {}},
        {"no --help", {"--help"}, bad, {}},
        {"ambiguous --site", {"--site", "x"}, bad, {}},
        {"ambiguous --site=", {"--site=x"}, bad, {}},
        {"ambiguous --manual", {"--manual", "x"}, bad, {}},
        {"ambiguous --o", {"--o", "x"}, bad, {}},
        {"empty long name", {"--=x"}, bad, {}},
        {"long names are case-sensitive", {"--Password", "x"}, bad, {}},
        {"short letters are case-sensitive", {"-N", "x"}, bad, {}},
        {"longer than a name", {"--passwords", "x"}, bad, {}},
    };
    for (const command_case& c : cases) {
        parsed_command got = parse_command_line(c.args);
        EXPECT_EQ(got.outcome, c.outcome) << c.label;
        // Settings mean something only after a successful parse. Testing both outcomes keeps a
        // wrong outcome, already reported above, from adding a failure for every field.
        if (c.outcome == run && got.outcome == run) expect_same(got.settings, c.expected, c.label);
    }
}

TEST(CommandLine, UsageTextIsExact) {
    // Compared byte for byte, so indentation counts, as does the last line of four spaces. The
    // long -i explanation is split over several literals here but is a single line of output.
    const std::string expected =
        "\n"
        "    Usage:\n"
        "    run -n <account_name> -u <user_id> -p <token_password>\n"
        "    [-t <template_folder>]\n"
        "    [-o <output_folder>]\n"
        "    [-s <site_id>]\n"
        "    [-m <manual_id>]\n"
        "    [-a <article_id>]\n"
        "    [-M <manual_file_name]\n"
        "    [-i object_identifier]\n"
        "    [-j <requests_in_flight>]\n"
        "\n"
        "    Explanations:\n"
        "    -n This is used for the name of the account (http://<account_name>.example.test:8443)\n"
        "    -u Your user ID\n"
        "    -p Your API token or password\n"
        "    -t The folder with your templates (optional)\n"
        "    -o The folder you would like with outputs (optional)\n"
        "    -s If you'd like to only download one site, specify the ID here (optional)\n"
        "    -m If you'd like to only download one manual, specify the ID here (optional)\n"
        "    -a If you'd like to only download one article, specify the ID here (optional)\n"
        "    -M Pass in a specific name to use for the manual file. Must pass in the -m parameter.\n"
        "    -i Specifies how the site, manual, and article files should be named. By default the \"id\" from "
        "Folvane is used. You can set this to \"title\" or \"title_id\". \"title_id\" will use the name with \" "
        "[ID]\" appended to the end.\n"
        "    -j How many requests to keep in flight at once, from 1 to 64 (optional, default 8)\n"
        "\n"
        "    Examples:\n"
        "    run -n quelmarsh -u ardlow -p trombacule -s 15226\n"
        "    run -n myaccount -u brennoway -p fewBglumKestrelz -a 21234\n"
        "    \n";
    // The argument appears in one place, the address in the -n explanation, where it follows
    // "<account_name>." with its port kept.
    EXPECT_EQ(usage_text("example.test:8443"), expected);
}

TEST(CommandLine, RequestsInFlight) {
    // Zero means refused, which works because the accepted range starts at 1. Just plain digits
    // pass: "08" is read as decimal 8, while a sign, a space, an exponent or bytes outside ASCII
    // give 0, even where a library conversion such as strtol would accept the text or its
    // beginning. The twenty-digit number is too large for 64 bits and must be refused, not wrapped
    // into the range.
    for (const auto& [text, value] : std::vector<std::pair<std::string, int>>{
             {"1", 1}, {"8", 8}, {"64", 64}, {"08", 8}, {"0", 0}, {"65", 0}, {"", 0}, {"+8", 0}, {"-1", 0},
             {" 8", 0}, {"8 ", 0}, {"1e1", 0}, {"4.0", 0}, {"99999999999999999999", 0}, {"\xd9\xa8", 0}})
        EXPECT_EQ(jobs_value(text), value) << text;
}

TEST(CommandLine, HostLabel) {
    // DNS allows 63 characters in one label, so this is the longest name that passes, and the list
    // below adds one more to cross the limit.
    const std::string longest(63, 'a');
    // The account name becomes the first label of the host in the address, so letters of both
    // cases, digits and inner hyphens are accepted.
    for (const std::string& good : {std::string("a"), std::string("my-account"), std::string("Acct42"), longest})
        EXPECT_TRUE(is_host_label(good)) << good;
    // A dot, slash or at sign would change which host or path the address names, so the whole text
    // must fit one label. A hyphen is refused at either end, and a lone one is both ends at once.
    for (const std::string& badname :
         {std::string(""), std::string("-a"), std::string("a-"), std::string("-"), longest + "a",
          std::string("evil.example/x?"), std::string("a.b"), std::string("a b"), std::string("a_b"),
          std::string("a@b"), std::string("caf\xc3\xa9")})
        EXPECT_FALSE(is_host_label(badname)) << badname;
}

// Restores a variable of the environment whatever the test does to it.
struct environment_guard {
    // Only the pointer is kept, so the name must outlive the guard; the string literals used below
    // do.
    const char* name;
    std::string saved;
    // Tells a variable that was unset from one that was empty, since saved is an empty string in
    // both cases.
    bool had;
    explicit environment_guard(const char* variable) : name(variable) {
        const char* value = std::getenv(name);
        had = value != nullptr;
        // Copied at once, because the memory getenv points to may be changed or freed when the
        // environment is next modified.
        if (had) saved = value;
    }
    // Runs on every way out of the test, a failed ASSERT included. A variable that was absent gets
    // a null pointer, not an empty string, so that it is removed again.
    ~environment_guard() { testing_support::set_environment(name, had ? saved.c_str() : nullptr); }
};

#ifdef _WIN32
TEST(CommandLine, HomeFolderIsTheUserProfile) {
    // Must come before the first change, as the constructor is what records the original value.
    environment_guard guard("USERPROFILE");
    // The folder ends in a non-ASCII letter given as UTF-8 bytes; the same bytes must come back,
    // so a conversion through another code page would show up here.
    testing_support::set_environment("USERPROFILE", "C:\\Users\\Zo\xC3\xAB");
    EXPECT_EQ(fsutil::home_folder(), "C:\\Users\\Zo\xC3\xAB");
    testing_support::set_environment("USERPROFILE", nullptr);
    // With the variable gone the result is empty; there is no second source on this platform,
    // unlike in the HOME test below.
    EXPECT_EQ(fsutil::home_folder(), "");
}
#else
TEST(CommandLine, HomeFolderPrefersHomeThenPasswordEntry) {
    environment_guard guard("HOME");
    testing_support::set_environment("HOME", "/some/where");
    EXPECT_EQ(fsutil::home_folder(), "/some/where");

    // An empty HOME has to count as unset, otherwise the result would be an empty path.
    testing_support::set_environment("HOME", "");
    std::string from_database = fsutil::home_folder();
    // The folder depends on the account that runs the test, so it can only be required to be
    // non-empty. That account needs a home folder in the password database for this to hold.
    EXPECT_FALSE(from_database.empty());
    testing_support::set_environment("HOME", nullptr);
    // Removing HOME must give the same folder as emptying it, so the first result serves as the
    // expected value.
    EXPECT_EQ(fsutil::home_folder(), from_database);
}
#endif

}  // namespace
}  // namespace folvane::cli
