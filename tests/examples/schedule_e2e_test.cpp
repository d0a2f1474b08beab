// The examples of exports on a schedule (examples/schedule): the systemd units pass systemd's own
// check, and the commands that they and the cron line run export with the token from a netrc
// file, printing nothing for cron unless the export fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/sample_account.h"
#include "templates/text_replace.h"

namespace ts = folvane::testing_support;
using folvane::templates::replace_all;

namespace {

// Where the examples expect the installed exporter; the tests put the test build in its place.
const std::string installed_exporter = "/usr/bin/folvane-export";

std::string example(const std::string& name) {
    std::ifstream in(ts::repository_root() + "/examples/schedule/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return replace_all(text.str(), installed_exporter, EXPORTER_PATH);
}

// The value of the first line "KEY=..." of a unit file; "" when there is none.
std::string unit_setting(const std::string& unit, const std::string& key) {
    for (const std::string& line : ts::lines_of(unit))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

bool on_path(const std::string& program) {
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
        if (::access((folder + program).c_str(), X_OK) == 0) return true;
    return false;
}

struct ScheduleE2e : ::testing::Test {
    std::string root = ts::make_temp_dir();
    std::string home = root + "/home";
    std::string netrc = "machine quelmarsh." + ts::test_domain.substr(0, ts::test_domain.rfind(':')) +
                        " login ardlow password trombacule\n";

    void SetUp() override {
        SKIP_UNLESS_POSIX_EXPORTER("systemd and cron");
        std::string account = ts::sample_account;
        account.replace(account.find("\"acme\""), 6, "\"quelmarsh\"");
        ts::load_service(account);
        ts::write_files(root, {{"home/", ""}});
    }

    void write_private(const std::string& path, const std::string& text, mode_t mode) {
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
};

TEST_F(ScheduleE2e, UnitFilesPassSystemdsCheck) {
    if (!on_path("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    ts::write_files(root, {{"units/folvane-export.service", example("folvane-export.service")},
                           {"units/folvane-export.timer", example("folvane-export.timer")}});

    // It warns about what it ignores but still ends with 0: any output is a fault.
    ts::run_result result = ts::run_program({"systemd-analyze", "verify", "--man=no", root + "/units/folvane-export.service",
                                             root + "/units/folvane-export.timer"},
                                            {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
}

// The service's command, run as systemd would run it: the netrc copied into the credentials
// folder, readable by the service alone, and the state folder as output folder.
TEST_F(ScheduleE2e, ServiceExportsWithTheTokenFromItsCredential) {
    std::string service = example("folvane-export.service");
    std::string credentials = root + "/credentials";
    std::string state = root + "/state";
    ts::write_files(root, {{"credentials/", ""}, {"state/", ""}});
    write_private(credentials + "/netrc", netrc, 0400);
    std::string netrc_setting = unit_setting(service, "Environment");
    ASSERT_EQ(netrc_setting.rfind("NETRC=", 0), 0u) << netrc_setting;
    std::string command = replace_all(unit_setting(service, "ExecStart"), "${STATE_DIRECTORY}", state);
    // Only what this test stands in for: any other specifier or variable would go unexpanded.
    ASSERT_EQ(command.find_first_of("%$"), std::string::npos) << command;

    ts::run_result result = ts::run_program(
        words(command), {"PATH=/usr/bin:/bin", "HOME=" + home, replace_all(netrc_setting, "%d", credentials)});

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(ts::read_tree(state)["s2/2000.html"], ts::page_2000) << result.out;
    EXPECT_EQ(result.err.find("Warn: "), std::string::npos) << result.err;
}

// The cron line exports with the token from ~/.netrc and prints nothing, so cron sends no mail;
// when the export fails, it prints the log's last lines, and cron mails them.
TEST_F(ScheduleE2e, CronLinePrintsOnlyWhenTheExportFails) {
    std::string line;
    for (const std::string& candidate : ts::lines_of(example("crontab")))
        if (!candidate.empty() && candidate[0] != '#') line = candidate;
    std::vector<std::string> fields = words(line);
    ASSERT_GT(fields.size(), 5u) << line;
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + 5),
              (std::vector<std::string>{"30", "2", "*", "*", "*"}));
    std::string command = line.substr(line.find(fields[5]));
    // Cron turns "%" into a line break.
    ASSERT_EQ(command.find('%'), std::string::npos) << command;
    write_private(home + "/.netrc", netrc, 0600);
    std::vector<std::string> shell = {"/bin/sh", "-c", command};
    std::vector<std::string> cron_environment = {"HOME=" + home, "PATH=/usr/bin:/bin", "SHELL=/bin/sh"};

    ts::run_result result = ts::run_program(shell, cron_environment);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
    std::map<std::string, std::string> files = ts::read_tree(home);
    EXPECT_EQ(files["docs-copy/s2/2000.html"], ts::page_2000);
    std::vector<std::string> log = ts::lines_of(files["docs-copy.log"]);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), ts::plain_warning);
    EXPECT_EQ(log.back().rfind("Exported 2 sites", 0), 0u) << log.back();

    ts::shared_service().stop();
    result = ts::run_program(shell, cron_environment);

    EXPECT_NE(result.out.find("Error connecting to server"), std::string::npos) << result.out;
    EXPECT_EQ(ts::read_tree(home)["docs-copy/s2/2000.html"], ts::page_2000);
}

}  // namespace
