#include "export/marker_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folvane::exporting {
namespace {

download_record sample() {
    return {"https://files.example/a b/p\xC3\xA9.png?x=1#f", "images/p\xC3\xA9.png", "\"abc-1\"",
            "Tue, 03 Jun 2025 10:00:00 GMT", 1234, -17};
}

// Everything a reader hands on, for text given in pieces of `step` bytes.
std::vector<download_record> read_all(const std::string& text, std::size_t step, const std::string& account = "acme") {
    std::vector<download_record> got;
    marker_reader reader(account, [&](download_record r) { got.push_back(std::move(r)); });
    for (std::size_t at = 0; at < text.size() && reader.wants_more(); at += step)
        reader.feed(std::string_view(text).substr(at, step));
    reader.finish();
    return got;
}

TEST(MarkerRecords, LinesReadBackAsWritten) {
    download_record full = sample();
    std::string line = record_line(full);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line whatever the values hold
    EXPECT_EQ(parse_record_line(std::string_view(line).substr(0, line.size() - 1)), full);

    download_record bare{"http://h/x", "x", "", "", 0, 0};
    std::string bare_line = record_line(bare);
    EXPECT_EQ(bare_line, "{\"modified\":0,\"path\":\"x\",\"size\":0,\"url\":\"http://h/x\"}\n");
    EXPECT_EQ(parse_record_line(bare_line), bare);  // a trailing line break is white space to JSON

    download_record big{"u", "a/b/c", "W/\"w\"", "", 18446744073709551615u, 9223372036854775807};
    EXPECT_EQ(parse_record_line(record_line(big)), big);
}

TEST(MarkerRecords, UnusableLinesAreRefused) {
    const char* lines[] = {
        "",
        "not json",
        "[1]",
        "{\"path\":\"x\",\"size\":1,\"modified\":1}",                        // no url
        "{\"url\":\"\",\"path\":\"x\",\"size\":1,\"modified\":1}",           // empty url
        "{\"url\":\"u\",\"size\":1,\"modified\":1}",                         // no path
        "{\"url\":\"u\",\"path\":7,\"size\":1,\"modified\":1}",
        "{\"url\":\"u\",\"path\":\"x\",\"modified\":1}",                     // no size
        "{\"url\":\"u\",\"path\":\"x\",\"size\":\"1\",\"modified\":1}",
        "{\"url\":\"u\",\"path\":\"x\",\"size\":-1,\"modified\":1}",
        "{\"url\":\"u\",\"path\":\"x\",\"size\":1.5,\"modified\":1}",
        "{\"url\":\"u\",\"path\":\"x\",\"size\":18446744073709551616,\"modified\":1}",
        "{\"url\":\"u\",\"path\":\"x\",\"size\":1}",                         // no time
        "{\"url\":\"u\",\"path\":\"x\",\"size\":1,\"modified\":9223372036854775808}",
        "{\"url\":\"u\",\"path\":\"x\",\"size\":1,\"modified\":1,\"etag\":5}",
        // Values that would add a line to a request, or bytes outside ASCII, in a validator.
        "{\"url\":\"u\",\"path\":\"x\",\"size\":1,\"modified\":1,\"etag\":\"a\\r\\nHost: evil\"}",
        "{\"url\":\"u\",\"path\":\"x\",\"size\":1,\"modified\":1,\"last_modified\":\"\\u00e9\"}",
        // Paths that leave the site folder or are not plain relative paths.
        "{\"url\":\"u\",\"path\":\"\",\"size\":1,\"modified\":1}",
        "{\"url\":\"u\",\"path\":\"/etc/passwd\",\"size\":1,\"modified\":1}",
        "{\"url\":\"u\",\"path\":\"../x\",\"size\":1,\"modified\":1}",
        "{\"url\":\"u\",\"path\":\"a/../../x\",\"size\":1,\"modified\":1}",
        "{\"url\":\"u\",\"path\":\"a//x\",\"size\":1,\"modified\":1}",
        "{\"url\":\"u\",\"path\":\"./x\",\"size\":1,\"modified\":1}",
        "{\"url\":\"u\",\"path\":\"a/\",\"size\":1,\"modified\":1}",
        "{\"url\":\"u\",\"path\":\"a\\\\..\\\\x\",\"size\":1,\"modified\":1}",
        "{\"url\":\"u\",\"path\":\"a\\u0000b\",\"size\":1,\"modified\":1}",
    };
    for (const char* line : lines) EXPECT_FALSE(parse_record_line(line)) << line;
}

TEST(MarkerRecords, ReaderInPiecesOfAnySize) {
    download_record a = sample();
    download_record b{"http://h/b", "files/b", "", "Mon, 01 Jan 2024 00:00:00 GMT", 5, 6};
    std::string text = marker_header_line("acme") + record_line(a) + "garbage\n" + record_line(b) + "\n";
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{64}, text.size()})
        EXPECT_EQ(read_all(text, step), (std::vector<download_record>{a, b})) << "pieces of " << step;
}

TEST(MarkerRecords, TellsWhetherEveryLineWasUsed) {
    std::string head = marker_header_line("acme");
    std::string a = record_line(sample());
    auto all_used = [](const std::string& text) {
        marker_reader reader("acme", [](download_record) {});
        reader.feed(text);
        reader.finish();
        return reader.all_used();
    };
    EXPECT_TRUE(all_used(head));
    EXPECT_TRUE(all_used(head + a + a));
    EXPECT_FALSE(all_used(""));
    EXPECT_FALSE(all_used(marker_header_line("ACME") + a));
    EXPECT_FALSE(all_used(head + a + "\n"));
    EXPECT_FALSE(all_used(head + a.substr(0, 10)));
    EXPECT_FALSE(all_used(head + " " + a));  // usable, but not as written here
}

TEST(MarkerRecords, WhatCountsAsNothingRecorded) {
    std::string records = record_line(sample());
    struct row {
        const char* why;
        std::string text;
    };
    const row rows[] = {
        {"empty", ""},
        {"no header", records},
        {"another account", marker_header_line("other") + records},
        {"a later format", "{\"account\":\"acme\",\"records\":2}\n" + records},
        {"header not JSON", "acme\n" + records},
        {"binary", std::string("\0\xFF\xFE\n", 4) + records},
    };
    for (const row& r : rows) EXPECT_TRUE(read_all(r.text, 7).empty()) << r.why;
    // The account is a host name label: letter case does not matter.
    EXPECT_EQ(read_all(marker_header_line("ACME") + records, 7).size(), 1u);
}

TEST(MarkerRecords, TornAndOverlongLinesAreDropped) {
    download_record a = sample();
    std::string whole = record_line(a);
    std::string head = marker_header_line("acme");
    // A kill while a line was being appended leaves it without its line break, even when the
    // part written happens to be valid JSON.
    EXPECT_TRUE(read_all(head + whole.substr(0, whole.size() - 1), 5).empty());
    EXPECT_TRUE(read_all(head + whole.substr(0, 20), 5).empty());

    // A line past the limit is passed over, and the reader keeps no more than the limit of it.
    std::string huge = "{\"url\":\"" + std::string(marker_line_limit, 'u') + "\",\"path\":\"x\",\"size\":1,\"modified\":1}\n";
    EXPECT_EQ(read_all(head + huge + whole + huge + whole, 4096), (std::vector<download_record>{a, a}));
    download_record at_limit{std::string(marker_line_limit - 60, 'u'), "x", "", "", 1, 1};
    std::string fits = record_line(at_limit);
    ASSERT_LE(fits.size() - 1, marker_line_limit);
    EXPECT_EQ(read_all(head + fits, 1000), (std::vector<download_record>{at_limit}));

    // A header too long to be one is no header: nothing after it counts.
    EXPECT_TRUE(read_all(std::string(marker_line_limit + 1, ' ') + "\n" + head + whole, 4096).empty());
}

}  // namespace
}  // namespace folvane::exporting
