// What POSIX systems and Windows do each their own way, end to end: names that Windows reserves,
// non-ASCII arguments, folders and lines whatever the code pages, and template files in the ANSI
// code page. Each case runs against either build; its expectations follow the exporter's platform.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/sample_account.h"

namespace ts = folvane::testing_support;

namespace {

using tree = std::map<std::string, std::string>;

struct PlatformE2e : ::testing::Test {
    std::string root = ts::make_temp_dir();
    std::string home = root + "/home";

    void SetUp() override { ts::write_files(root, {{"home/", ""}}); }
};

// A name as each platform makes it safe.
struct safe_name {
    std::string posix;
    std::string windows;
    const std::string& here() const { return ts::windows_exporter ? windows : posix; }
};

// IDs from the service that are fine on POSIX systems but that Windows reserves or refuses. ("?"
// is left out: in an address it would start the query.)
const std::string reserved_account = R"json({
 "account": "acme", "user": "ardlow", "password": "trombacule",
 "sites": [{"id": "aux", "title": "CON", "manuals": [{"id": 30, "title": "M", "chapters": [
   {"id": 300, "title": "C", "articles": [
     {"id": "CON", "title": "Notes.", "html_body": "device", "content_blocks": []},
     {"id": "Notes.", "title": "CON", "html_body": "final dot", "content_blocks": []},
     {"id": "end ", "title": "lpt1", "html_body": "final space", "content_blocks": []},
     {"id": "lpt1.txt", "title": "x", "html_body": "device with extension", "content_blocks": []},
     {"id": "a:b\\c", "title": "y", "html_body": "separators", "content_blocks": []},
     {"id": "q\"<>|*", "title": "z", "html_body": "reserved characters", "content_blocks": []},
     {"id": "COM10", "title": "COM10", "html_body": "not a device", "content_blocks": []}]}]}]}]
})json";

TEST_F(PlatformE2e, NamesThatWindowsReservesAreMadeSafeThere) {
    ts::load_service(reserved_account);
    std::string out = root + "/out";

    ts::run_result result = ts::run_exporter({"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-o", out}, home);

    EXPECT_EQ(result.status, 0) << result.out;
    const std::vector<std::pair<safe_name, std::string>> pages = {
        {{"CON.html", "CON_.html"}, "device"},
        {{"Notes..html", "Notes_.html"}, "final dot"},
        {{"end .html", "end_.html"}, "final space"},
        {{"lpt1.txt.html", "lpt1_.txt.html"}, "device with extension"},
        {{"a:b\\c.html", "a_b_c.html"}, "separators"},
        {{"q\"<>|*.html", "q_____.html"}, "reserved characters"},
        {{"COM10.html", "COM10.html"}, "not a device"},
    };
    std::string site = safe_name{"aux", "aux_"}.here();
    tree expected = {{site + "/", ""}, {site + "/.folvane-export", ""}};
    for (const auto& [name, body] : pages) expected[site + "/" + name.here()] = body;
    EXPECT_EQ(ts::read_tree(out), expected);

    // Named by title, "CON" still names a device on Windows; "Notes." loses its dot anyway.
    std::string by_title = root + "/by-title";
    result = ts::run_exporter({"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-o", by_title, "-i", "title"}, home);
    EXPECT_EQ(result.status, 0) << result.out;
    std::string con = safe_name{"CON", "CON_"}.here();
    EXPECT_EQ(ts::read_tree(by_title),
              (tree{{con + "/", ""},
                    {con + "/.folvane-export", ""},
                    {con + "/Notes.html", "device"},
                    {con + "/" + con + ".html", "final dot"},
                    {con + "/" + safe_name{"lpt1", "lpt1_"}.here() + ".html", "final space"},
                    {con + "/x.html", "device with extension"},
                    {con + "/y.html", "separators"},
                    {con + "/z.html", "reserved characters"},
                    {con + "/COM10.html", "not a device"}}));
}

// Arguments, folder names, titles and the lines printed stay UTF-8 from end to end, also when the
// code pages of Windows (here 1253, Greek) cannot hold these characters.
TEST_F(PlatformE2e, NonAsciiFoldersAndTitlesWhateverTheCodePage) {
    ts::load_service(ts::sample_account);
    std::string tpl = root + "/Vorlage \xC3\xA9\xE4\xB8\xAD";
    std::string out = root + "/Ausgabe \xC3\xBC \xE4\xB8\xAD\xE6\x96\x87";
    ts::write_files(tpl, {{"@article/@article.html", "{{title}}"}});

    for (const char* locale : {"C.UTF-8", "el_GR.UTF-8"}) {
        ts::run_options options;
        options.env = {std::string("LC_ALL=") + locale};
        ts::run_result result = ts::run_exporter(
            {"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-s", "s2", "-i", "title", "-t", tpl, "-o", out}, home,
            options);

        EXPECT_EQ(result.status, 0) << locale << ": " << result.out;
        EXPECT_EQ(result.out,
                  ts::text_of({"Info: Template folder has @article folder. " + ts::printed_path(tpl, "@article"),
                               "Info: No @images file found.", "Info: No @attachments file found.",
                               "Info: @article file(s) found.", "Warn: No @toc file found.", "> Pulling sites",
                               ts::sample_sites_line, ">> Processing site: Intern", ">>> Processing manual: Notes",
                               ">>>> Processing chapter: All", ">>>>> Processing article: Notes: \xC3\xA9\xE4\xB8\xAD\xC2\xB2 \xC2\xBD"}))
            << locale;
        EXPECT_EQ(ts::read_tree(out),
                  (tree{{"Intern/", ""},
                        {"Intern/.folvane-export", ""},
                        {"Intern/Notes \xC3\xA9\xE4\xB8\xAD\xC2\xB2/", ""},
                        {"Intern/Notes \xC3\xA9\xE4\xB8\xAD\xC2\xB2/Notes \xC3\xA9\xE4\xB8\xAD\xC2\xB2.html",
                         "Notes: \xC3\xA9\xE4\xB8\xAD\xC2\xB2 \xC2\xBD"}}))
            << locale;
    }
}

// Windows has no locale encoding for files: template files are read in the ANSI code page, which
// wine takes from the locale it is started in (1252 for C.UTF-8, 1253 for el_GR).
TEST_F(PlatformE2e, TemplateFilesAreReadInTheAnsiCodePage) {
    if (!ts::windows_exporter) GTEST_SKIP() << "Windows only: the ANSI code page";
    ts::load_service(ts::sample_account);
    std::string tpl = root + "/tpl";
    std::string out = root + "/out";
    const std::vector<std::string> args = {"-n", "acme", "-u", "ardlow", "-p", "trombacule", "-s", "s2",
                                           "-a", "2000", "-t", tpl, "-o", out};
    const std::string report = ts::text_of({"Info: No @article folder found.", "Info: No @images file found.",
                                            "Info: No @attachments file found.", "Info: @article file(s) found."});

    // 1252: E9 is "é", 80 the euro sign; a UTF-8 file is not guessed at.
    ts::write_files(tpl, {{"@article.html", "caf\xE9 \x80 \xC3\xA9"}});
    ts::run_result result = ts::run_exporter(args, home);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(ts::read_tree(out)["s2/2000.html"], "caf\xC3\xA9 \xE2\x82\xAC \xC3\x83\xC2\xA9");

    // 1253 leaves D2 out: the file cannot be decoded.
    ts::write_files(tpl, {{"@article.html", "\xE1\xD2"}});
    ts::run_options greek;
    greek.env = {"LC_ALL=el_GR.UTF-8"};
    result = ts::run_exporter(args, home, greek);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              report + "Error: Could not read the template file: " + ts::printed_path(tpl, "@article.html") + "\n");
}

}  // namespace
