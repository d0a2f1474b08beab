/*
 * Follows temporary files from creation through writing to the commit that gives them their final
 * name, and checks the folder after each step. Counting the entries of the scratch folder is the
 * main tool: a leftover shows as one too many, even when the target's content is right. Scope
 * matters, since several checks depend on a file object being destroyed at the end of its block
 * without a commit.
 */
#include "fsutil/temp_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/statvfs.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fsutil/files.h"
#include "fsutil/platform.h"
#include "fsutil/result.h"
#include "support/portable.h"

namespace fs = std::filesystem;
namespace fsutil = folvane::fsutil;

namespace {

// A file that cannot be opened also gives an empty string, so an empty result alone does not prove
// that the file exists.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct TempFiles : testing::Test {
    std::string root;
    void SetUp() override {
        root = folvane::testing_support::make_scratch_folder("folvane-temp");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Counts direct children only, names starting with a dot included; a folder counts as one
    // whatever it holds.
    std::size_t entries(const std::string& folder) const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
};

TEST_F(TempFiles, CommittedReplacesTheTargetOtherwiseNothingRemains) {
    std::ofstream(root + "/page.html") << "old";
    {
        fsutil::temp_file file;
        ASSERT_EQ(file.create(root, ".folvane-page-"), 0);
        EXPECT_EQ(fs::path(file.path()).filename().string().rfind(".folvane-page-", 0), 0u);
        ASSERT_EQ(file.write("new", 3), 0);
        EXPECT_EQ(contents(root + "/page.html"), "old");  // untouched until committed
        // Permissions as for any new file, not private ones.
        mode_t mask = umask(0);
        // umask can only be read by setting it, so the call above puts in 0 and this one restores
        // the old value at once. The mask belongs to the whole process.
        umask(mask);
        struct stat info;
        ASSERT_EQ(stat(file.path().c_str(), &info), 0);
        // With a mask of 022 this expects 0666 & ~022 = 0644.
        EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);
        ASSERT_EQ(file.commit(root + "/page.html"), 0);
        EXPECT_TRUE(file.path().empty());
    }
    EXPECT_EQ(contents(root + "/page.html"), "new");
    EXPECT_EQ(entries(root), 1u);

    {
        fsutil::temp_file dropped;
        ASSERT_EQ(dropped.create(root, ".folvane-page-"), 0);
        ASSERT_EQ(dropped.write("half", 4), 0);
        // The two are page.html and the uncommitted file; when the block ends, only page.html may
        // be left.
        EXPECT_EQ(entries(root), 2u);
    }
    EXPECT_EQ(entries(root), 1u);

    // A target that cannot take it: the reason comes back and the temporary file is gone.
    fs::create_directories(root + "/taken/inside");
    // "taken" is a folder with something in it, so a file cannot take its place.
    fsutil::temp_file blocked;
    ASSERT_EQ(blocked.create(root, ".folvane-page-"), 0);
    EXPECT_NE(blocked.commit(root + "/taken"), 0);
    // Only page.html and "taken" remain although `blocked` is still in scope: the failed commit
    // itself removed the file. The next line uses the same object again.
    EXPECT_EQ(entries(root), 2u);
    EXPECT_EQ(blocked.create(root + "/missing", ".x-"), ENOENT);
}

TEST_F(TempFiles, CreatedForLaterIsMadeOnlyWhenSomethingGoesIntoIt) {
    {
        fsutil::temp_file unused;  // an answer without a body
        unused.create_later(root, ".folvane-download-");
        EXPECT_TRUE(unused.path().empty());
        EXPECT_EQ(entries(root), 0u);
    }
    EXPECT_EQ(entries(root), 0u);

    fsutil::temp_file written;
    written.create_later(root, ".folvane-download-");
    ASSERT_EQ(written.write("abc", 3), 0);
    EXPECT_EQ(entries(root), 1u);
    ASSERT_EQ(written.commit(root + "/a.png"), 0);
    EXPECT_EQ(contents(root + "/a.png"), "abc");

    fsutil::temp_file empty;  // a complete answer with an empty body is still a file
    empty.create_later(root, ".folvane-download-");
    // Closing makes the file even though nothing was written, which sets this case apart from
    // `unused` above.
    ASSERT_EQ(empty.close(), 0);
    EXPECT_FALSE(empty.path().empty());
    ASSERT_EQ(empty.commit(root + "/empty.png"), 0);
    EXPECT_EQ(contents(root + "/empty.png"), "");

    fsutil::temp_file nowhere;  // the error of making it comes from the first write
    nowhere.create_later(root + "/missing", ".folvane-download-");
    EXPECT_EQ(nowhere.write("x", 1), ENOENT);
    // The two are a.png and empty.png. This also proves that empty.png exists, which its empty
    // content could not.
    EXPECT_EQ(entries(root), 2u);
}

TEST_F(TempFiles, AcrossFileSystemsTheBytesAreCopied) {
    SKIP_UNLESS_POSIX("a second file system at /dev/shm");
#ifndef _WIN32
    struct statvfs shm;
    struct stat a, b;
    // Different st_dev values mean different file systems, where a plain rename fails. With equal
    // values the copying would not be exercised, so the test is skipped.
    if (statvfs("/dev/shm", &shm) != 0 || stat("/dev/shm", &a) != 0 || stat(root.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system here";
    fsutil::temp_folder aside;
    ASSERT_EQ(aside.create("/dev/shm", ".folvane-fetch-"), 0);
    // Copied now because the check after discard() still needs the path.
    std::string aside_path = aside.path();
    fsutil::temp_file file;
    ASSERT_EQ(file.create(aside.path(), ".folvane-download-"), 0);
    ASSERT_EQ(file.write("bytes", 5), 0);
    ASSERT_EQ(file.commit(root + "/a.png"), 0);
    EXPECT_EQ(contents(root + "/a.png"), "bytes");
    EXPECT_EQ(entries(root), 1u);
    // The source has to go after the copy, as it would with a rename.
    EXPECT_EQ(entries(aside.path()), 0u);
    aside.discard();
    EXPECT_FALSE(fs::exists(aside_path));
#endif
}

TEST_F(TempFiles, PagesAreWrittenWholeOrNotAtAll) {
    std::ofstream(root + "/page.html") << "old";
    EXPECT_FALSE(fsutil::write_file(root, "page.html", "new"));
    EXPECT_EQ(contents(root + "/page.html"), "new");
    fsutil::result failed = fsutil::write_file(root + "/missing", "page.html", "x");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->line, "Error: Could not write the file: " +
                                folvane::testing_support::path_below(root + "/missing", "page.html") +
                                " (No such file or directory)");
    // A full disk keeps the earlier page and reports the system's reason.
    if (fs::exists("/dev/full")) {
        // Opening /dev/full for writing succeeds and each write to it fails with ENOSPC, so a full
        // disk can be tried without filling one.
        fsutil::unique_fd full(::open("/dev/full", O_WRONLY));
        ASSERT_TRUE(full);
        EXPECT_EQ(fsutil::write_descriptor(full.get(), "x", 1), ENOSPC);
        EXPECT_EQ(fsutil::reason_of(ENOSPC), "No space left on device");
    }
    EXPECT_EQ(entries(root), 1u);
}

}  // namespace
