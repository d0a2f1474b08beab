/*
 * Checks two calls against real files in a scratch folder that is made for each test and removed
 * afterwards: one reads a file's size, modification time and whether it is a regular file, the
 * other keeps a file under a second name. Tests write their input with put() and pass on the path
 * it returns; from both calls 0 means success.
 */
#include "fsutil/file_stamp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/portable.h"

namespace fs = std::filesystem;
namespace fsutil = folvane::fsutil;
namespace ts = folvane::testing_support;

namespace {

struct FileStamp : testing::Test {
    std::string root = ts::make_scratch_folder("folvane-stamp");
    void TearDown() override {
        // With ec a failed removal is reported here instead of thrown out of TearDown.
        std::error_code ec;
        fs::remove_all(fsutil::native_path(root), ec);
    }
    std::string put(const std::string& name, const std::string& bytes) {
        std::string path = ts::path_below(root, name);
        // The unnamed stream is closed at the end of this statement, so the bytes are in the file
        // before the path is used.
        std::ofstream(fsutil::native_path(path), std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
};

TEST_F(FileStamp, SizeAndTimeOfRegularFilesOnly) {
    std::string file = put("f", "12345");
    fsutil::file_stamp stamp;
    ASSERT_EQ(fsutil::stamp_of(file, stamp), 0);
    EXPECT_TRUE(stamp.regular);
    EXPECT_EQ(stamp.size, 5u);
    fs::file_time_type earlier = fs::last_write_time(fsutil::native_path(file)) - std::chrono::seconds(7);
    fs::last_write_time(fsutil::native_path(file), earlier);
    fsutil::file_stamp touched;
    ASSERT_EQ(fsutil::stamp_of(file, touched), 0);
    EXPECT_EQ(touched.modified, earlier.time_since_epoch().count());
    EXPECT_NE(touched.modified, stamp.modified);

    // stamp still says regular from the first call, so false here shows that it is overwritten. A
    // path that names nothing, or a folder, still returns 0.
    for (const std::string& other : {ts::path_below(root, "missing"), ts::path_below(root, "f/below"), root}) {
        ASSERT_EQ(fsutil::stamp_of(other, stamp), 0) << other;
        EXPECT_FALSE(stamp.regular) << other;
    }
}

TEST_F(FileStamp, KeptUnderAnotherName) {
    std::string c = put("c", std::string(200000, 'x') + "END");
    // Replacing what was there, with the same bytes and time.
    std::string kept = put("kept", "old");
    ASSERT_EQ(fsutil::keep_as(c, kept), 0);
    std::ifstream in(fsutil::native_path(kept), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(200000, 'x') + "END");
    fsutil::file_stamp from, to;
    ASSERT_EQ(fsutil::stamp_of(c, from), 0);
    ASSERT_EQ(fsutil::stamp_of(kept, to), 0);
    EXPECT_EQ(from.modified, to.modified);
    EXPECT_NE(fsutil::keep_as(ts::path_below(root, "missing"), ts::path_below(root, "k2")), 0);
}

}  // namespace
