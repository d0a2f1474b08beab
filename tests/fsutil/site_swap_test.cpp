/*
 * Builds a new site in a temporary folder beside the old one, swaps it in, and checks what ends up
 * on disk, which files were left untouched and what is cleaned away. Whole trees are compared as
 * maps from relative path to bytes, while an old time stamp tells a kept file from a replaced one
 * with the same content. The later tests claim an output folder for a run and check that leftovers
 * go only when no other claim is held, so the lifetimes of the claim objects matter there.
 */
#include "fsutil/site_swap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fsutil/leftovers.h"
#include "fsutil/temp_file.h"
#include "support/portable.h"

namespace fs = std::filesystem;
namespace fsutil = folvane::fsutil;
namespace ts = folvane::testing_support;

namespace {

// An old time that a new file cannot have: a file that still carries it was left as it was. In
// whole seconds, which is all that Windows' C library sets.
const fs::file_time_type long_ago =
    std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));

// The members are initialized in the order they are declared, so root has to stand before site,
// which is built from it. The site folder is not made here; it first appears through put() or the
// swap.
struct SiteSwap : testing::Test {
    std::string root = ts::make_scratch_folder("folvane-swap");
    std::string site = ts::path_below(root, "Site");
    fsutil::temp_folder built;

    void SetUp() override { ASSERT_EQ(built.create_tree(root, ".folvane-site-"), 0); }
    // The temporary tree lies inside root, so it is given up before root is removed.
    void TearDown() override {
        built.discard();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    static void put(const std::string& folder, const std::string& relative, const std::string& bytes) {
        fs::path path = fs::path(folder) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Every entry below `folder`: relative path -> bytes ("/" after a folder's name).
    static std::map<std::string, std::string> tree(const std::string& folder) {
        // The map sorts by path, so the order of the listing does not matter. A folder is stored
        // as "deep/" with no bytes, which keeps it apart from a file called "deep".
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            // Forward slashes on every platform, so the expected paths can be written as plain
            // literals.
            std::string relative = fs::relative(entry.path(), folder).generic_string();
            if (entry.is_directory()) {
                found[relative + "/"] = "";
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            found[relative] = bytes.str();
        }
        return found;
    }
    // Means something only for files that the test stamped with long_ago beforehand.
    bool left_as_it_was(const std::string& relative) const {
        return fs::last_write_time(fs::path(site) / relative) == long_ago;
    }
};

TEST_F(SiteSwap, NewSiteIsMovedIntoPlace) {
    put(built.path(), "a.html", "a");
    std::vector<std::string> kept;
    // A result tests true when it holds an error, so EXPECT_FALSE means success. There is no
    // earlier site, hence nothing to report as kept.
    EXPECT_FALSE(fsutil::put_site_in_place(built, site, [&](const std::string& path) { kept.push_back(path); }));
    EXPECT_EQ(tree(site), (std::map<std::string, std::string>{{"a.html", "a"}}));
    EXPECT_TRUE(kept.empty());
    EXPECT_TRUE(built.path().empty());
    // Looking at root as a whole shows that the temporary folder itself is gone, not just that its
    // files have arrived.
    EXPECT_EQ(tree(root), (std::map<std::string, std::string>{{"Site/", ""}, {"Site/a.html", "a"}}));
}

TEST_F(SiteSwap, SameFilesStayTheRestComesFromTheNewTree) {
    // Each name stands for one case. "edited.html" goes from "old" to "new", both three bytes, so
    // comparing sizes would not be enough; "longer.txt" differs in size; "gone/inner.txt" takes
    // its folder with it; "becomes-folder" changes from a file to a folder.
    std::map<std::string, std::string> earlier = {{"same.html", "same"},          {"deep/same.css", "css"},
                                                  {"edited.html", "old"},         {"gone.html", "gone"},
                                                  {"gone/inner.txt", "x"},        {"becomes-folder", "file"},
                                                  {"longer.txt", "abc"},          {"mode.sh", "run"}};
    for (const auto& [relative, bytes] : earlier) put(site, relative, bytes);
    // The stamps come after the contents, because writing a file sets its time anew. The new tree
    // gets no stamps, so whatever is taken from it fails left_as_it_was().
    for (const auto& [relative, bytes] : earlier) fs::last_write_time(fs::path(site) / relative, long_ago);
    std::map<std::string, std::string> fresh = {{"same.html", "same"},       {"deep/same.css", "css"},
                                                {"edited.html", "new"},      {"becomes-folder/x", "x"},
                                                {"longer.txt", "abcd"},      {"mode.sh", "run"},
                                                {"added.html", "added"}};
    for (const auto& [relative, bytes] : fresh) put(built.path(), relative, bytes);
    // Same bytes, other permission bits (read-only also on Windows): not the same file.
    fs::permissions(fs::path(built.path()) / "mode.sh",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);

    std::vector<std::string> kept;
    EXPECT_FALSE(fsutil::put_site_in_place(built, site, [&](const std::string& path) { kept.push_back(path); }));

    // tree() lists folders as well, which the table of files does not, so the two that must exist
    // are added by hand. "gone/" is missing on purpose.
    std::map<std::string, std::string> expected = fresh;
    expected["deep/"] = "";
    expected["becomes-folder/"] = "";
    EXPECT_EQ(tree(site), expected);
    EXPECT_TRUE(left_as_it_was("same.html"));
    EXPECT_TRUE(left_as_it_was("deep/same.css"));
    for (const char* changed : {"edited.html", "longer.txt", "mode.sh"}) EXPECT_FALSE(left_as_it_was(changed)) << changed;
    // Sorted because the order in which kept files are reported is not part of the check.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{ts::with_separators("deep/same.css"), "same.html"}));
    // Nothing else in the output folder: the earlier tree is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST(Leftovers, RemovedOnlyWhenNoOtherRunIsGoing) {
    std::string root = ts::make_scratch_folder("folvane-leftovers");
    auto put = [&](const std::string& relative) {
        fs::path path = fs::path(root) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    };
    auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root)) found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    };
    // Nobody holds ".folvane-run-dead", so it must not count as a run that is going. The page file
    // inside Site is looked at only after the separate call for that folder.
    for (const char* left : {".folvane-fetch-abc/x", ".folvane-site-abc/deep/x", ".folvane-page-abc",
                             ".folvane-download-abc", ".folvane-run-dead", "Site/.folvane-page-x", "Site/page.html"})
        put(left);
    // The marker begins with ".folvane-" like the leftovers but has to survive, so cleaning cannot
    // go by that beginning alone.
    put(".folvane-export");

    {
        // A run that is going: its lock file is held.
        fsutil::output_claim going;
        fsutil::claim_output_folder(root, going);
        ASSERT_TRUE(fsutil::claimed(going));
        EXPECT_TRUE(going.alone);
        // Everything of killed runs went, the site and the marker stayed.
        EXPECT_EQ(names(), (std::vector<std::string>{".folvane-export", fs::path(going.lock.path()).filename().string(),
                                                     "Site"}));
        fsutil::remove_leftover_files(going, ts::path_below(root, "Site"));
        EXPECT_FALSE(fs::exists(fs::path(root) / "Site" / ".folvane-page-x"));
        EXPECT_TRUE(fs::exists(fs::path(root) / "Site" / "page.html"));

        // Made after the first claim, this stands for work in progress. The second claim must
        // leave it, although its name looks like the leftovers removed earlier.
        put(".folvane-site-ofthegoingrun/x");
        fsutil::output_claim second;
        fsutil::claim_output_folder(root, second);
        ASSERT_TRUE(fsutil::claimed(second));
        EXPECT_FALSE(second.alone);
        EXPECT_TRUE(fs::exists(fs::path(root) / ".folvane-site-ofthegoingrun" / "x"));
    }
    // Both runs over: their lock files are gone, and the next run cleans up.
    fsutil::output_claim next;
    // Both earlier claims ended with the block above, so this one is alone again and may remove
    // the folder they left.
    fsutil::claim_output_folder(root, next);
    EXPECT_TRUE(next.alone);
    EXPECT_FALSE(fs::exists(fs::path(root) / ".folvane-site-ofthegoingrun"));
    // Drops this run's own lock file, which would otherwise show up in the list below.
    next.lock.discard();
    EXPECT_EQ(names(), (std::vector<std::string>{".folvane-export", "Site"}));
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

TEST(Leftovers, MissingOutputFolderIsNotClaimed) {
    std::string root = ts::make_scratch_folder("folvane-leftovers");
    fsutil::output_claim claim;
    // Neither level of "not/yet" exists. The check for "not" shows that claiming does not create
    // parent folders either.
    fsutil::claim_output_folder(ts::path_below(root, "not/yet"), claim);
    EXPECT_FALSE(fsutil::claimed(claim));
    EXPECT_FALSE(fs::exists(fs::path(root) / "not"));
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}  // namespace
