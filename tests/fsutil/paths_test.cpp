/*
 * Checks the path functions as operations on text, mostly with tables of inputs and expected
 * results. Splitting, joining and the template-relative lookups take the platform's rules as an
 * argument, so Windows paths are tested on POSIX and the other way round. Making a path absolute
 * and comparing folders take no such argument and depend on the current folder for relative input,
 * which is why those tests read it first.
 */
#include "fsutil/paths.h"
#include "fsutil/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fsutil = folvane::fsutil;
using fsutil::path_rules;
using strings = std::vector<std::string>;

namespace {

// One row: path, split under rules, must give exactly these components in this order.
struct split_case {
    path_rules rules;
    std::string path;
    strings components;
};

TEST(PathsSplit, ComponentsFollowEachPlatformsRules) {
    // A root stays whole as the first component, with its separators as written. Later runs of
    // separators count as one, and a trailing one leaves an empty last component: "tpl/x/" gives
    // "tpl", "x", "". Under POSIX rules a backslash is an ordinary character. Under Windows rules
    // server and share together form the root, so "//server/share/" is a single component and has
    // no empty one after it.
    const std::vector<split_case> cases = {
        {path_rules::posix, "/srv/tpl/a.html", {"/", "srv", "tpl", "a.html"}},
        {path_rules::posix, "tpl/x/", {"tpl", "x", ""}},
        {path_rules::posix, "tpl/", {"tpl", ""}},
        {path_rules::posix, "a//", {"a", ""}},
        {path_rules::posix, "", {""}},
        {path_rules::posix, "/", {"/"}},
        {path_rules::posix, "///a//b", {"///", "a", "b"}},
        {path_rules::posix, "./tpl/x", {".", "tpl", "x"}},
        {path_rules::posix, "C:\\tpl\\a", {"C:\\tpl\\a"}},
        {path_rules::windows, "C:\\tpl\\a", {"C:\\", "tpl", "a"}},
        {path_rules::windows, "C:/tpl/a/", {"C:/", "tpl", "a", ""}},
        {path_rules::windows, "C:tpl\\a", {"C:", "tpl", "a"}},
        {path_rules::windows, "C:", {"C:"}},
        {path_rules::windows, "\\\\server\\share\\x\\y", {"\\\\server\\share\\", "x", "y"}},
        {path_rules::windows, "\\\\server\\share", {"\\\\server\\share"}},
        {path_rules::windows, "//server/share/", {"//server/share/"}},
        {path_rules::windows, "\\\\?\\UNC\\srv\\shr\\f", {"\\\\?\\UNC\\srv\\shr\\", "f"}},
        {path_rules::windows, "\\x", {"\\", "x"}},
        {path_rules::windows, "tpl\\x/", {"tpl", "x", ""}},
        {path_rules::windows, "a\\\\b", {"a", "b"}},
    };
    for (const auto& c : cases) {
        // The rules are added to the message because the same path can appear under both.
        EXPECT_EQ(fsutil::split_path(c.path, c.rules), c.components)
            << c.path << (c.rules == path_rules::windows ? " (windows)" : " (posix)");
    }
}

TEST(PathsSplit, LastSeparatorKeepsRootsAndPrefixes) {
    using result = std::pair<std::string, std::string>;
    EXPECT_EQ(fsutil::split_last("/srv/tpl/a.html", path_rules::posix), result("/srv/tpl", "a.html"));
    // The whole run of separators is dropped from the first part, unless that part consists of
    // nothing else, as in "//b" below.
    EXPECT_EQ(fsutil::split_last("a///b", path_rules::posix), result("a", "b"));
    EXPECT_EQ(fsutil::split_last("//b", path_rules::posix), result("//", "b"));
    EXPECT_EQ(fsutil::split_last("name", path_rules::posix), result("", "name"));
    // The backslash has to stay: "C:" alone would mean the current folder of that drive, not its
    // root.
    EXPECT_EQ(fsutil::split_last("C:\\@images", path_rules::windows), result("C:\\", "@images"));
    EXPECT_EQ(fsutil::split_last("\\\\s\\h\\x", path_rules::windows), result("\\\\s\\h\\", "x"));
    EXPECT_EQ(fsutil::split_last("a/b\\c", path_rules::windows), result("a/b", "c"));
}

TEST(PathsJoin, FollowsEachPlatformsRules) {
    struct join_case {
        path_rules rules;
        std::string a, b, joined;
    };
    // An absolute second path replaces the first, and an empty one leaves a trailing separator.
    // Under Windows rules an added separator is a backslash, but one already there is kept. A
    // drive matters too: "C:\x" with "D:y" gives "D:y", while "c:y" names the same drive in
    // another case and gives "c:\x\y", with the second spelling. "\y" has a root but no drive, so
    // it keeps "C:".
    const std::vector<join_case> cases = {
        {path_rules::posix, "a", "b", "a/b"},
        {path_rules::posix, "a/", "b", "a/b"},
        {path_rules::posix, "", "b", "b"},
        {path_rules::posix, "a", "/b", "/b"},
        {path_rules::posix, "a", "", "a/"},
        {path_rules::windows, "a", "b", "a\\b"},
        {path_rules::windows, "a/", "b", "a/b"},
        {path_rules::windows, "C:", "b", "C:b"},
        {path_rules::windows, "C:\\x", "D:y", "D:y"},
        {path_rules::windows, "C:\\x", "c:y", "c:\\x\\y"},
        {path_rules::windows, "C:\\x", "\\y", "C:\\y"},
        {path_rules::windows, "C:x", "/y", "C:/y"},
        {path_rules::windows, "\\\\s\\h", "x", "\\\\s\\h\\x"},
        {path_rules::windows, "a", "C:\\b", "C:\\b"},
    };
    for (const auto& c : cases) EXPECT_EQ(fsutil::join(c.a, c.b, c.rules), c.joined) << c.a << " + " << c.b;
    EXPECT_EQ(fsutil::join_all({"x", "y", "z"}, path_rules::posix), "x/y/z");
    // An empty list gives an empty path and is not an error.
    EXPECT_EQ(fsutil::join_all({}, path_rules::posix), "");
}

TEST(PathsOverlap, RemovesFirstEqualItemForEachItem) {
    strings larger = {"tpl", "tpl", "@toc.html"};
    // Each item takes away one match at most, so the second "tpl" stays; "absent" matches nothing
    // and is ignored. The list passed in is changed too, as the next check shows.
    EXPECT_EQ(fsutil::remove_list_overlap(larger, {"tpl", "absent"}), (strings{"tpl", "@toc.html"}));
    EXPECT_EQ(larger, (strings{"tpl", "@toc.html"}));
    strings cased = {"Tpl", "a"};
    // Items are compared with their case, so "tpl" does not remove "Tpl".
    EXPECT_EQ(fsutil::remove_list_overlap(cased, {"tpl"}), (strings{"Tpl", "a"}));
}

TEST(PathsRelative, FolderAndPathRelativeToTemplate) {
    struct relative_case {
        path_rules rules;
        std::string path, template_folder, folder_part, at_path;
    };
    // folder_part is what lies between the template folder and the last component, at_path the
    // same with that component included. For "C:\tpl\x\y\@article" in "C:\tpl\" they are "x\y" and
    // "x\y\@article". Both are empty when the path is the template folder itself.
    const std::vector<relative_case> cases = {
        {path_rules::posix, "tpl/@article/@article.html", "tpl", "@article", "@article/@article.html"},
        {path_rules::posix, "tpl/@toc.html", "tpl", "", "@toc.html"},
        // A folder named like the template folder's last component keeps its own place.
        {path_rules::posix, "tpl/tpl/@toc.html", "tpl", "tpl", "tpl/@toc.html"},
        // A trailing separator on the template folder changes nothing.
        {path_rules::posix, "tpl/a/b/@images", "tpl/", "a/b", "a/b/@images"},
        {path_rules::posix, "tpl/@images", "tpl/", "", "@images"},
        {path_rules::posix, "tpl", "tpl", "", ""},
        {path_rules::posix, "/srv/tpl/x/@article", "/srv/tpl", "x", "x/@article"},
        {path_rules::windows, "C:\\tpl\\x\\y\\@article", "C:\\tpl\\", "x\\y", "x\\y\\@article"},
        {path_rules::windows, "C:\\tpl\\@images", "C:\\tpl", "", "@images"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fsutil::find_relative_path(c.path, c.template_folder, c.rules), c.folder_part) << c.path;
        EXPECT_EQ(fsutil::find_at_file_path(c.path, c.template_folder, c.rules), c.at_path) << c.path;
    }
    // The folder that holds a marker directly in the template folder maps to the template itself.
    EXPECT_EQ(fsutil::find_at_file_path(fsutil::split_last("tpl/@images", path_rules::posix).first, "tpl/",
                                        path_rules::posix),
              "");
}

TEST(PathsAbsolute, NormalisedByTextAlone) {
    std::string cwd = fsutil::utf8_path(std::filesystem::current_path());
#ifdef _WIN32
    EXPECT_EQ(fsutil::absolute_normal("C:\\a\\.\\b\\\\c\\..\\d\\"), "C:\\a\\b\\d");
    EXPECT_EQ(fsutil::absolute_normal("C:/a//b/"), "C:\\a\\b");
    EXPECT_EQ(fsutil::absolute_normal("C:\\.."), "C:\\");
    EXPECT_EQ(fsutil::absolute_normal("x/y/.."), cwd + "\\x");
#else
    // "." and doubled separators vanish, and ".." takes away the component before it: c/../d
    // leaves d. The trailing separator goes as well.
    EXPECT_EQ(fsutil::absolute_normal("/a/./b//c/../d/"), "/a/b/d");
    // There is nothing above the root, so ".." stays there.
    EXPECT_EQ(fsutil::absolute_normal("/.."), "/");
    EXPECT_EQ(fsutil::absolute_normal("///"), "/");
    // The folders x and y need not exist, since ".." is resolved in the text. A current folder of
    // "/" already ends in the separator, and adding another would give "//x".
    EXPECT_EQ(fsutil::absolute_normal("x/y/.."), cwd == "/" ? "/x" : cwd + "/x");
#endif
    // An empty path stands for the current folder, the same as ".".
    EXPECT_EQ(fsutil::absolute_normal(""), cwd);
    EXPECT_EQ(fsutil::absolute_normal("."), cwd);
}

TEST(PathsAbsolute, SameOrInsideComparesWholeComponents) {
    EXPECT_TRUE(fsutil::is_same_or_inside("/a/b", "/a/b"));
    EXPECT_TRUE(fsutil::is_same_or_inside("/a/b/", "/a/b"));
    EXPECT_TRUE(fsutil::is_same_or_inside("/a/b/c", "/a/b/"));
    // Both sides are normalised before they are compared, so this is /a/b/c against /a/b.
    EXPECT_TRUE(fsutil::is_same_or_inside("/a/b/../b/c", "/a/./b"));
    EXPECT_TRUE(fsutil::is_same_or_inside("/anything", "/"));
    // "/a/bc" begins with the text "/a/b", but bc is a different component.
    EXPECT_FALSE(fsutil::is_same_or_inside("/a/bc", "/a/b"));
    EXPECT_FALSE(fsutil::is_same_or_inside("/a", "/a/b"));
    // The text starts with /a/b, yet ".." leads out again and leaves /a/c.
    EXPECT_FALSE(fsutil::is_same_or_inside("/a/b/../c", "/a/b"));
    // Relative paths are taken from the current folder.
    std::string cwd = fsutil::utf8_path(std::filesystem::current_path());
    EXPECT_TRUE(fsutil::is_same_or_inside("out", cwd));
    // Here the folder is the relative one, so the second argument is resolved in the same way as
    // the first.
    EXPECT_TRUE(fsutil::is_same_or_inside(cwd + "/tpl/out", "tpl"));
}

}  // namespace
