#include "fsutil/signal_cleanup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/portable.h"

namespace fs = std::filesystem;
namespace fsutil = folvane::fsutil;

namespace {

// What a signal handler does, without the signal: every registered path goes, whatever their
// number; released ones stay.
TEST(SignalCleanup, EveryRegisteredPathIsRemovedBeyondTheFirstBlockOfSlots) {
    std::string root = folvane::testing_support::make_scratch_folder("folvane-cleanup");
    std::string aside = root + "/aside";
    fs::create_directory(aside);
    constexpr int count = 2500;  // more than twice the slots of one block
    std::vector<fsutil::signal_cleanup_entry> entries(count);
    for (int i = 0; i < count; ++i) {
        std::string path = aside + "/t" + std::to_string(i);
        std::ofstream(path) << "x";
        ASSERT_EQ(fsutil::register_for_signal_cleanup(path, fsutil::cleanup_kind::file, entries[i]), 0);
    }
    // A tree goes with what it holds, before the folders: it may lie inside one.
    fs::create_directories(aside + "/tree/inner");
    std::ofstream(aside + "/tree/inner/page.html") << "x";
    fsutil::signal_cleanup_entry tree;
    ASSERT_EQ(fsutil::register_for_signal_cleanup(aside + "/tree", fsutil::cleanup_kind::tree, tree), 0);
    // Files and trees first, then the folder that held them.
    fsutil::signal_cleanup_entry folder;
    ASSERT_EQ(fsutil::register_for_signal_cleanup(aside, fsutil::cleanup_kind::folder, folder), 0);
    std::ofstream(root + "/kept") << "x";
    fsutil::signal_cleanup_entry kept;
    ASSERT_EQ(fsutil::register_for_signal_cleanup(root + "/kept", fsutil::cleanup_kind::file, kept), 0);
    kept.release();

    fsutil::remove_registered_now();
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_TRUE(fs::exists(root + "/kept"));

    // A path no slot can hold is refused, not silently left out.
    fsutil::signal_cleanup_entry long_one;
    EXPECT_EQ(fsutil::register_for_signal_cleanup(root + "/" + std::string(5000, 'n'), fsutil::cleanup_kind::file,
                                                  long_one),
              ENAMETOOLONG);
    fs::remove_all(root);
}

}  // namespace
