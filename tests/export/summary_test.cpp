/*
 * Fixes the exact wording of the texts shown to the user about a run. Counts, sizes and durations
 * are checked one by one, then together in the summary sentence built from a run_tally. The last
 * test covers text from outside that is made printable before it reaches a terminal. Nothing is
 * shared between the tests.
 */
#include "export/summary.h"

#include <gtest/gtest.h>

#include "export/console.h"

namespace folvane::exporting {
namespace {

TEST(Summary, CountsSizesAndDurations) {
    EXPECT_EQ(count_text(0, "site", "sites"), "0 sites");
    EXPECT_EQ(count_text(1, "site", "sites"), "1 site");
    EXPECT_EQ(count_text(4000, "article", "articles"), "4,000 articles");
    EXPECT_EQ(count_text(1234567, "page", "pages"), "1,234,567 pages");
    EXPECT_EQ(size_text(0), "0 bytes");
    EXPECT_EQ(size_text(1), "1 byte");
    EXPECT_EQ(size_text(1023), "1023 bytes");
    EXPECT_EQ(size_text(1024), "1.0 KiB");
    EXPECT_EQ(size_text(1536), "1.5 KiB");
    // The unit is chosen after rounding: 1048575 bytes are 1023.999 KiB, which would print as
    // "1024.0 KiB", so the next unit is used.
    EXPECT_EQ(size_text(1048575), "1.0 MiB");
    EXPECT_EQ(size_text(std::uint64_t{1288490189}), "1.2 GiB");
    EXPECT_EQ(duration_text(0.04), "0.0 s");
    EXPECT_EQ(duration_text(2.44), "2.4 s");
    // Short times keep one decimal, longer ones are whole seconds.
    EXPECT_EQ(duration_text(12.4), "12 s");
    EXPECT_EQ(duration_text(192), "3 min 12 s");
    // 3605 is 3600 + 0 * 60 + 5; the zero minutes in the middle are still printed.
    EXPECT_EQ(duration_text(3605), "1 h 0 min 5 s");
}

TEST(Summary, FinishedAndStoppedRuns) {
    run_tally tally;
    tally.sites = 2;
    tally.manuals = 20;
    tally.articles = 4000;
    tally.pages = 8000;
    tally.files = 16000;
    tally.bytes = std::uint64_t{1288490189};
    tally.unchanged_pages = 7990;
    tally.unchanged_files = 1;
    tally.failed_downloads = 3;
    tally.retries = 41;
    tally.received = 4299161;
    tally.seconds = 192;
    EXPECT_EQ(summary_line(tally),
              "Exported 2 sites, 20 manuals, 4,000 articles: 8,000 pages, 16,000 files (1.2 GiB), "
              "7,990 pages and 1 file unchanged, 3 downloads failed, 41 retries, 4.1 MiB received, in 3 min 12 s.");
    // Setting stopped_at switches the opening from "Exported" to "Stopped at ... after". Counts
    // left unset are zero and still listed, and those set to 1 bring out the singular forms.
    run_tally stopped;
    stopped.sites = 1;
    stopped.retries = 1;
    stopped.failed_downloads = 1;
    stopped.seconds = 0.5;
    stopped.stopped_at = "site 7";
    EXPECT_EQ(summary_line(stopped),
              "Stopped at site 7 after 1 site, 0 manuals, 0 articles: 0 pages, 0 files (0 bytes), "
              "0 pages and 0 files unchanged, 1 download failed, 1 retry, 0 bytes received, in 0.5 s.");
}

TEST(Console, ControlCharactersShownOnATerminal) {
    EXPECT_EQ(shown_on_terminal("plain \xC3\xA9\xE4\xB8\xAD"), "plain \xC3\xA9\xE4\xB8\xAD");
    EXPECT_EQ(shown_on_terminal(">> Processing site: \x1B[2J\rError: x\n"),
              ">> Processing site: \\x1b[2J\\x0dError: x\\x0a");
    // The length of 6 keeps the text from ending at its NUL byte. Tabs are escaped like the other
    // control characters.
    EXPECT_EQ(shown_on_terminal(std::string("a\0b\tc\x7F", 6)), "a\\x00b\\x09c\\x7f");
    // C1 controls are two bytes in UTF-8; other characters of that lead byte stay.
    EXPECT_EQ(shown_on_terminal("x\xC2\x85y\xC2\x9B\xC2\xA0\xC2\xA9"), "x\\x85y\\x9b\xC2\xA0\xC2\xA9");
}

}  // namespace
}  // namespace folvane::exporting
