/*
 * Checks name matching on plain strings first, then folder searches over real scratch trees. The
 * string tests are tables of pattern or name with the wanted answer. The tree tests share a
 * fixture that fills a fresh folder and builds the expected paths with the same helper that names
 * the search root, so results are compared as exact strings, spelling included. The combined
 * search is held against the single searches instead of a written-out list, so it relies on the
 * other tests to pin down what those return.
 */
#include "fsutil/search.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/portable.h"

namespace fs = std::filesystem;
namespace fsutil = folvane::fsutil;
using strings = std::vector<std::string>;

namespace {

TEST(SearchWildcard, ShellPatterns) {
    struct wildcard_case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // In the bracket rows a "]" directly after "[" or "[!" is a member and the next one closes the
    // set. In "[--a]" the first "-" is the low end and the second the range sign, so the set runs
    // from 0x2D to 0x61 and takes in "B", 0x42.
    const std::vector<wildcard_case> cases = {
        {"@article.*", "@article.html", true},
        {"@article.*", "@article.tar.gz", true},
        {"@article.*", "@article.", true},
        {"@article.*", "@article", false},
        {"@article.*", "x@article.html", false},
        {"@article.*", "@Article.html", false},
        {"@images", "@images", true},
        {"@images", "@images ", false},
        {"*", ".hidden", true},
        {"*", "", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "a\xC3\xA9" "c", true},  // one character, two bytes
        {"[ab]x", "bx", true},
        {"[ab]x", "cx", false},
        {"[!ab]x", "cx", true},
        {"[!ab]x", "ax", false},
        {"[]]", "]", true},
        {"[!]]", "a", true},
        {"[!]]", "]", false},
        {"[a-c]", "b", true},
        {"[a-c]", "d", false},
        {"[c-a]", "b", false},      // an empty range matches nothing
        {"[!c-a]", "q", true},      // and negated, anything
        {"[a-]", "-", true},
        {"[--a]", "B", true},       // range from "-" to "a"
        {"[^a]", "^", true},        // "^" is an ordinary member
        {"[ab", "[ab", true},       // no closing bracket: plain characters
        {"a\\*", "a\\xyz", true},   // backslash escapes nothing
        {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true},
        {"x\xFF?", "x\xFFy", true},  // bytes that are not UTF-8 still match themselves
    };
    for (const auto& c : cases)
        EXPECT_EQ(fsutil::wildcard_match(c.pattern, c.name, false), c.matches) << c.pattern << " vs " << c.name;
}

// Folding must reach plain characters, range ends and letters outside ASCII: "[A-C]" takes "b",
// and the bytes C3 89 equal C3 A9. The last check repeats the first with the flag off, which shows
// that folding alone made it match.
TEST(SearchWildcard, CaseInsensitiveFoldsBothSides) {
    EXPECT_TRUE(fsutil::wildcard_match("@article.*", "@ARTICLE.HTML", true));
    EXPECT_TRUE(fsutil::wildcard_match("[A-C]x", "bX", true));
    EXPECT_TRUE(fsutil::wildcard_match("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true));  // Été
    EXPECT_FALSE(fsutil::wildcard_match("@article.*", "@ARTICLE.HTML", false));
}

// One whole piece between white space must equal the word, case included, so "Copy of @article"
// counts while "@articles" and "x@article" do not.
TEST(SearchWord, WordsSplitAtUnicodeWhiteSpace) {
    struct word_case {
        const char* name;
        bool has;
    };
    // A hex escape runs on over any hex digits after it. These rows work because "@" follows the
    // escape; a word starting with a to f would need a split literal, as in the "a?c" row of the
    // wildcard table.
    const std::vector<word_case> cases = {
        {"@article", true},
        {"Copy of @article", true},
        {"  @article  ", true},
        {"a\t@article\nb", true},
        {"a\xC2\xA0@article", true},      // no-break space
        {"a\xE3\x80\x80@article", true},  // ideographic space
        {"a\xE2\x80\x83@article", true},  // em space
        {"a\xC2\x85@article", true},      // next line
        {"a\x0B@article\x0C", true},      // vertical tab and form feed
        {"a\x1C@article", false},         // information separators are not white space
        {"notes\x1F@article", false},
        {"a\x1B@article", false},         // escape is a control, not a separator
        {"@articles", false},
        {"@Article", false},
        {"x@article", false},
        {"@article_copy", false},
        {"a\xE2\x80\x8B@article", false},  // zero-width space is not white space
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fsutil::has_word(c.name, "@article"), c.has) << c.name;
    // The two spaces have an empty piece between them, yet an empty word is not found there.
    EXPECT_FALSE(fsutil::has_word("a  b", ""));
}

class SearchTree : public testing::Test {
protected:
    void SetUp() override {
        root_ = folvane::testing_support::make_scratch_folder("folvane-search");
    }
    // The error_code overloads keep a failed cleanup from throwing. Only the root gets its
    // permissions back here, so a test that closes a subfolder has to open it again itself.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
    std::string at(const std::string& relative) const { return folvane::testing_support::path_below(root_, relative); }
    // Parent folders are made on the way, so folder() is needed only for folders that stay empty
    // or come first. The content is a filler, since the searches go by name.
    void file(const std::string& relative) {
        fs::create_directories(fs::path(at(relative)).parent_path());
        // The unnamed stream dies at the end of this statement, so the file is closed before a
        // search looks at it.
        std::ofstream(at(relative)) << "x";
    }
    void folder(const std::string& relative) { fs::create_directories(at(relative)); }

    std::string root_;
};

TEST_F(SearchTree, FilesTopDownFromThePathAsGiven) {
    file("tpl/@article.html");
    file("tpl/a/@article.txt");
    file("tpl/a/b/@article.md");
    file("tpl/a/b/@article");
    file("tpl/a/x@article.html");
    EXPECT_EQ(fsutil::find_file("@article.*", at("tpl")),
              (strings{at("tpl/@article.html"), at("tpl/a/@article.txt"), at("tpl/a/b/@article.md")}));
    // The path is kept exactly as typed, trailing separator included.
    EXPECT_EQ(fsutil::find_file("@article.html", at("tpl/")), (strings{at("tpl/@article.html")}));
    // The given path already ends in a separator, so the name follows it directly, and neither the
    // doubled slash nor the "." is tidied away.
    EXPECT_EQ(fsutil::find_file("@article.html", root_ + "//tpl/./"), (strings{root_ + "//tpl/./@article.html"}));
}

TEST_F(SearchTree, FilesOfOneFolderInListingOrder) {
    for (const char* name : {"@toc.zz", "@toc.aa", "@toc.mm", "@toc.bb", "@toc.yy"}) file(std::string("t/") + name);
    strings listed;
    // The expected order is read from the folder itself, because it differs between file systems.
    // A search that sorted its results would break this wherever the listing is not alphabetical.
    for (const auto& entry : fs::directory_iterator(fsutil::native_path(at("t"))))
        listed.push_back(at("t/" + fsutil::utf8_path(entry.path().filename())));
    EXPECT_EQ(fsutil::find_file("@toc.*", at("t")), listed);
}

// An empty path also gives nothing; it does not stand for the current folder.
TEST_F(SearchTree, MissingOrFilePathGivesNothing) {
    file("plain");
    EXPECT_TRUE(fsutil::find_file("*", at("missing")).empty());
    EXPECT_TRUE(fsutil::find_file("*", at("plain")).empty());
    EXPECT_TRUE(fsutil::find_dirs("@article", at("missing")).empty());
    EXPECT_TRUE(fsutil::find_file("*", "").empty());
}

TEST_F(SearchTree, FoldersByWordNestedIncludedButNeverThePathItself) {
    folder("@article/inner/@article");
    folder("Copy of @article");
    folder("@articles");
    // The starting folder carries the word itself but is left out; the search from root_ below
    // does report it. "inner" does not match and is still walked through.
    strings found = fsutil::find_dirs("@article", at("@article"));
    EXPECT_EQ(found, (strings{at("@article/inner/@article")}));
    found = fsutil::find_dirs("@article", root_);
    // Sorted because the order of siblings depends on the listing. "@" (0x40) comes before "C"
    // (0x43), which gives the order expected below.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (strings{at("@article"), at("@article/inner/@article"), at("Copy of @article")}));
}

TEST_F(SearchTree, LinksListedButNotEntered) {
    SKIP_UNLESS_POSIX("symbolic links");
    file("outside/@article.html");
    folder("outside/@article");
    folder("tpl");
    fs::create_directory_symlink(at("outside"), at("tpl/linked"));
    fs::create_directory_symlink(at("outside/@article"), at("tpl/@article"));
    fs::create_symlink(at("outside/@article.html"), at("tpl/@article.htm"));
    // This link has no target, yet it is expected among the files: a link counts as a file unless
    // it leads to a folder.
    fs::create_symlink(at("nowhere"), at("tpl/@article.broken"));

    // A link to a folder is a folder: find_dirs lists it, find_file ignores it and never walks into it.
    EXPECT_EQ(fsutil::find_dirs("@article", at("tpl")), (strings{at("tpl/@article")}));
    strings files = fsutil::find_file("@article.*", at("tpl"));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (strings{at("tpl/@article.broken"), at("tpl/@article.htm")}));
    // The search path itself may be a link to a folder.
    EXPECT_EQ(fsutil::find_file("@article.*", at("tpl/linked")), (strings{at("tpl/linked/@article.html")}));
}

TEST_F(SearchTree, OneWalkGivesWhatEachSearchGives) {
    // These are all files, even "@images" and "@attachments"; the folders with the word arise only
    // as parents of files or from the folder() call below.
    for (const char* name : {"site/@article.html", "site/@toc.html", "site/a/@images", "site/a/@attachments",
                             "site/15226/@article.json", "site/15226/img/@images", "site/p/@article/@toc.md",
                             "site/p/@article/x/@article.html", "site/q/Copy of @article/@article.txt",
                             "site/q/keep.html", "site/@articles/@toc.txt"})
        file(name);
    folder("site/p/@article/deeper/@article");
    std::vector<std::string_view> patterns = {"@article.*", "@toc.*", "@images", "@attachments"};
    fsutil::marker_search found = fsutil::find_markers(patterns, "@article", at("site"));
    // There is one list for each pattern, in the order of the patterns. This has to be an ASSERT,
    // as the loop below indexes found.files by pattern. The lists are compared unsorted, so their
    // order must agree too.
    ASSERT_EQ(found.files.size(), patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i)
        EXPECT_EQ(found.files[i], fsutil::find_file(patterns[i], at("site"))) << patterns[i];
    EXPECT_EQ(found.dirs, fsutil::find_dirs("@article", at("site")));
    // The three are "p/@article", "p/@article/deeper/@article" and "q/Copy of @article". The
    // number keeps the comparison above from passing with two empty lists.
    EXPECT_EQ(found.dirs.size(), 3u);
}

TEST_F(SearchTree, UnreadableSubfolderPassedOver) {
    SKIP_UNLESS_POSIX("folder permissions");
#ifndef _WIN32
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    file("tpl/@toc.html");
    file("tpl/closed/@toc.txt");
    fs::permissions(at("tpl/closed"), fs::perms::none);
    EXPECT_EQ(fsutil::find_file("@toc.*", at("tpl")), (strings{at("tpl/@toc.html")}));
    // Opened again so that TearDown can empty the folder. The check before it is an EXPECT, so
    // this line is reached even when that fails.
    fs::permissions(at("tpl/closed"), fs::perms::owner_all);
#endif
}

}  // namespace
