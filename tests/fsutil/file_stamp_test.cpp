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
        std::error_code ec;
        fs::remove_all(fsutil::native_path(root), ec);
    }
    std::string put(const std::string& name, const std::string& bytes) {
        std::string path = ts::path_below(root, name);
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

    for (const std::string& other : {ts::path_below(root, "missing"), ts::path_below(root, "f/below"), root}) {
        ASSERT_EQ(fsutil::stamp_of(other, stamp), 0) << other;
        EXPECT_FALSE(stamp.regular) << other;
    }
}

TEST_F(FileStamp, KeptFilesAndTheirBytes) {
    std::string a = put("a", std::string(200000, 'x') + "end");
    std::string b = put("b", std::string(200000, 'x') + "end");
    std::string c = put("c", std::string(200000, 'x') + "END");
    std::string d = put("d", std::string(200000, 'x'));
    EXPECT_TRUE(fsutil::same_bytes(a, b));
    EXPECT_FALSE(fsutil::same_bytes(a, c));
    EXPECT_FALSE(fsutil::same_bytes(a, d));
    EXPECT_FALSE(fsutil::same_bytes(d, a));
    EXPECT_FALSE(fsutil::same_bytes(a, ts::path_below(root, "missing")));
    EXPECT_TRUE(fsutil::same_bytes(put("e1", ""), put("e2", "")));

    // Kept under another name, replacing what was there, with the same time.
    std::string kept = put("kept", "old");
    ASSERT_EQ(fsutil::keep_as(c, kept), 0);
    EXPECT_TRUE(fsutil::same_bytes(c, kept));
    fsutil::file_stamp from, to;
    ASSERT_EQ(fsutil::stamp_of(c, from), 0);
    ASSERT_EQ(fsutil::stamp_of(kept, to), 0);
    EXPECT_EQ(from.modified, to.modified);
    EXPECT_NE(fsutil::keep_as(ts::path_below(root, "missing"), ts::path_below(root, "k2")), 0);
}

}  // namespace
