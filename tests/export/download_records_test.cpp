/*
 * Checks how download records survive from one export to the next as lines of a site folder's
 * marker file. Each test lays out real files and, where needed, a marker, then opens the records,
 * which reads the earlier folder's marker and drops lines that no longer fit the files. Conditions
 * for a repeated request are answered from what was read then, while newly recorded downloads go
 * to the marker of the folder being written. The marker's exact bytes are compared afterwards, so
 * order and duplicates count. A true result from opening or recording is taken as failure.
 */
#include "export/download_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fsutil/file_stamp.h"
#include "support/portable.h"

namespace fs = std::filesystem;
namespace ts = folvane::testing_support;

namespace folvane::exporting {
namespace {

// A file that can't be opened gives an empty string, the same as an empty file.
std::string contents(const std::string& path) {
    std::ifstream in(fsutil::native_path(path), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The temporary stream closes at the end of its statement, so the bytes are written out before a
// caller takes the file's stamp.
void put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fsutil::native_path(path).parent_path());
    std::ofstream(fsutil::native_path(path), std::ios::binary | std::ios::trunc) << bytes;
}

struct DownloadRecords : testing::Test {
    std::string root = ts::make_scratch_folder("folvane-records");
    std::string site = ts::path_below(root, "site");
    std::string marker = ts::path_below(root, "site/.folvane-export");
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(fsutil::native_path(root), ec);
    }

    // A file below the site folder and the record that describes it as it is now.
    download_record placed(const std::string& url, const std::string& path, const std::string& bytes) {
        // The file has to be written before it is stamped, since the record's size and time are
        // read back from disk.
        put(ts::path_below(site, path), bytes);
        fsutil::file_stamp stamp;
        EXPECT_EQ(fsutil::stamp_of(ts::path_below(site, path), stamp), 0);
        // The etag is the content in quotes, so bytes AAAA give "AAAA" with its quotes, and a test
        // can tell which version a record describes.
        return {url, path, "\"" + bytes + "\"", "Wed, 01 Jan 2025 00:00:00 GMT", stamp.size, stamp.modified};
    }
};

TEST_F(DownloadRecords, OnlyRecordsStillTrueOfTheirFilesDecideAndTheMarkerIsMadeCompact) {
    download_record a = placed("https://f/a.png", "images/a.png", "AAAA");
    download_record b = placed("https://f/b.png", "images/b.png", "BBBB");
    // No such file is ever written, so this record has nothing on disk to match.
    download_record gone{"https://f/c.png", "images/c.png", "\"c\"", "", 3, 5};
    download_record stale_a = a;
    stale_a.etag = "\"old\"";
    // Two lines share the path images/a.png; the later one, with the etag "AAAA", is the one that
    // must count.
    put(marker, marker_header_line("acme") + record_line(stale_a) + record_line(a) + record_line(b) +
                    record_line(gone));
    // Growing from 4 to 5 bytes makes the record's size wrong even if the file time did not
    // visibly change.
    put(ts::path_below(site, "images/b.png"), "BBBBB");  // edited since: another size

    site_records records;
    ASSERT_FALSE(open_site_records("acme", site, site, records));
    ASSERT_EQ(records.earlier.size(), 1u);
    EXPECT_EQ(conditions_for(records, a.url, "images/a.png"),
              (service::download_conditions{"\"AAAA\"", "Wed, 01 Jan 2025 00:00:00 GMT"}));
    EXPECT_FALSE(conditions_for(records, "https://f/other.png", "images/a.png").any());  // another address
    EXPECT_FALSE(conditions_for(records, b.url, "images/b.png").any());
    EXPECT_FALSE(conditions_for(records, gone.url, "images/c.png").any());
    // Opening alone has already cut the four record lines down to one.
    EXPECT_EQ(contents(marker), marker_header_line("acme") + record_line(a));

    // Appended as placed; a record the marker holds already is not appended again.
    download_record b2 = placed(b.url, "images/b.png", "NEW B");
    ASSERT_FALSE(record_download(records, a));
    ASSERT_FALSE(record_download(records, b2));
    // The second identical call must add no line, so b2 appears once below.
    ASSERT_FALSE(record_download(records, b2));
    EXPECT_EQ(contents(marker), marker_header_line("acme") + record_line(a) + record_line(b2));
    // The decisions of this run stay those of the earlier records.
    EXPECT_FALSE(conditions_for(records, b.url, "images/b.png").any());

    // The next run starts from both.
    site_records next;
    ASSERT_FALSE(open_site_records("acme", site, site, next));
    EXPECT_EQ(next.earlier.size(), 2u);
    EXPECT_EQ(conditions_for(next, b.url, "images/b.png").if_none_match, "\"NEW B\"");
}

TEST_F(DownloadRecords, AMarkerThatHoldsJustTheRecordsIsLeftAlone) {
    download_record a = placed("https://f/a.png", "images/a.png", "AAAA");
    put(marker, marker_header_line("acme") + record_line(a));
    // Set back an hour so that any rewrite shows as a different time, even where file times are
    // coarse.
    fs::last_write_time(fsutil::native_path(marker), fs::last_write_time(fsutil::native_path(marker)) - std::chrono::hours(1));
    fsutil::file_stamp before;
    ASSERT_EQ(fsutil::stamp_of(marker, before), 0);

    site_records records;
    ASSERT_FALSE(open_site_records("acme", site, site, records));
    ASSERT_FALSE(record_download(records, a));
    fsutil::file_stamp after;
    ASSERT_EQ(fsutil::stamp_of(marker, after), 0);
    EXPECT_EQ(after.modified, before.modified);
    EXPECT_EQ(contents(marker), marker_header_line("acme") + record_line(a));
}

TEST_F(DownloadRecords, AFolderWithoutMarkerKeepsNoRecords) {
    fs::create_directories(fsutil::native_path(site));
    site_records records;
    ASSERT_FALSE(open_site_records("acme", site, site, records));
    // Recording without a marker succeeds but must not create one.
    ASSERT_FALSE(record_download(records, placed("https://f/a.png", "images/a.png", "AAAA")));
    EXPECT_FALSE(fs::exists(fsutil::native_path(marker)));
}

TEST_F(DownloadRecords, ANewBuildFolderRecordsThisRunOnly) {
    download_record a = placed("https://f/a.png", "images/a.png", "AAAA");
    std::string earlier = marker_header_line("acme") + record_line(a);
    put(marker, earlier);
    std::string build = ts::path_below(root, ".folvane-site-x");
    put(ts::path_below(build, ".folvane-export"), "");

    site_records records;
    // Earlier records come from the site folder, while new ones go to the build folder.
    ASSERT_FALSE(open_site_records("acme", site, build, records));
    EXPECT_TRUE(conditions_for(records, a.url, "images/a.png").any());
    // Kept from the earlier folder: the new marker must hold it too.
    ASSERT_FALSE(record_download(records, a));
    // The build marker began empty, so the record is written here although the earlier marker
    // already holds it.
    EXPECT_EQ(contents(ts::path_below(build, ".folvane-export")), earlier);
    EXPECT_EQ(contents(marker), earlier);
}

}  // namespace
}  // namespace folvane::exporting
