/*
 * Runs the file operations of a site build in a scratch folder: making folders, writing files and
 * pages, reading and decoding templates, copying trees and removing them. Inputs are laid out with
 * put() and outcomes read back with contents(), both of which use the standard library rather than
 * the calls under test. A failed operation returns a status and a line of text, a finished one an
 * empty result, so EXPECT_FALSE around such a call means success. The removals work the other way
 * round and return true when the path is gone.
 */
#include "fsutil/files.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fsutil/platform.h"
#include "support/portable.h"

namespace fs = std::filesystem;
namespace fsutil = folvane::fsutil;

namespace {

// The reason given when a copy meets a file where its folder would be: Windows reports the path
// as missing.
#ifdef _WIN32
const std::string below_a_file = "No such file or directory";
#else
const std::string below_a_file = "Not a directory";
#endif

// The status and line of a failed operation (-1 and "" when it was done), the line as printed.
std::pair<int, std::string> stopped(const fsutil::result& failed) {
    // A result holds a value only after a failure. -1 keeps success apart from the status 1 that
    // the failing cases expect.
    if (!failed) return {-1, ""};
    return {failed->status, failed->line + "\n"};
}

std::string read_text(const std::string& path) {
    std::string text;
    fsutil::result failed = fsutil::read_template_file(path, text);
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. The message
    // is evaluated only when the check fails, so failed->line is not reached on an empty result.
    EXPECT_FALSE(failed) << failed->line;
    return text;
}

// Gives each test its own folder, so tests can reuse the same relative names without meeting each
// other's files.
class FilesTest : public testing::Test {
protected:
    void SetUp() override {
        root_ = folvane::testing_support::make_scratch_folder("folvane-files");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string at(const std::string& relative) const { return folvane::testing_support::path_below(root_, relative); }
    void put(const std::string& relative, const std::string& bytes) {
        // Opening a stream does not create folders, so the parents have to exist first.
        fs::create_directories(fs::path(at(relative)).parent_path());
        // Binary mode keeps Windows from turning \n into \r\n, which would change the input of the
        // line break tests.
        std::ofstream(at(relative), std::ios::binary) << bytes;
    }
    static std::string contents(const std::string& path) {
        // A file that cannot be opened reads as "" here, just like an empty one; a test that
        // expects an empty file has to check that it exists as well.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::string root_;
};

TEST_F(FilesTest, MakeDirCreatesParentsAndLeavesWhatExists) {
    EXPECT_FALSE(fsutil::make_dir(at("a/b/c")));
    EXPECT_TRUE(fs::is_directory(at("a/b/c")));
    put("file", "kept");
    // An existing path counts as done even when it is a file and not a folder, so success does not
    // prove that a folder is there.
    EXPECT_FALSE(fsutil::make_dir(at("file")));
    EXPECT_EQ(contents(at("file")), "kept");

    // Below a file the call does fail, and the reason is expected to read the same on each
    // platform, unlike the copy case that uses below_a_file.
    auto [status, output] = stopped(fsutil::make_dir(at("file/sub")));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "Error: Could not create the folder: " + at("file/sub") + " (Not a directory)\n");
}

TEST_F(FilesTest, WriteFileKeepsBytesAndTruncates) {
    // The length is given because the text holds a NUL, at which a plain literal would end: 16
    // bytes up to the last \n, the NUL, then "end" make 20.
    const std::string bytes("line\r\nnext\rlast\n\0end", 20);
    EXPECT_FALSE(fsutil::write_file(root_, "page.html", bytes));
    EXPECT_EQ(contents(at("page.html")), bytes);
    // The folder may end in a separator. The new text is shorter than the old, so bytes left over
    // from the first write would show.
    EXPECT_FALSE(fsutil::write_file(root_ + "/", "page.html", "short"));
    EXPECT_EQ(contents(at("page.html")), "short");
    EXPECT_FALSE(fsutil::write_file(root_, "empty", ""));
    EXPECT_TRUE(fs::is_regular_file(at("empty")));
    EXPECT_EQ(fs::file_size(at("empty")), 0u);

    // write_file does not create its folder; the caller has to make it first.
    auto [status, output] = stopped(fsutil::write_file(at("missing"), "x.html", "text"));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "Error: Could not write the file: " + at("missing/x.html") + " (No such file or directory)\n");
}

// A page of a site being built keeps the earlier site's file where that is the very page a new
// file would be; anything else is written anew.
TEST_F(FilesTest, PageOfASiteBuiltAgainKeepsTheEarlierFileOnlyWhenItIsTheSame) {
    fs::create_directories(at("built/a"));
    fs::create_directories(at("site/a"));
    // A file freshly written by write_file shows which permission bits a new file gets in this
    // environment. They become the measure for whether an earlier page may be kept.
    ASSERT_FALSE(fsutil::write_file(at("built"), "reference", ""));
    fsutil::earlier_site site{at("built"), at("site"), fs::symlink_status(at("built/reference")).permissions()};
    // Two days back, so that a page kept from the earlier site can be told by its time from one
    // written during the test.
    auto earlier_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    put("site/a/same.html", "same");
    put("site/a/other.html", "old");
    put("site/a/mode.html", "mode");
    fs::permissions(at("site/a/mode.html"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // The times are set last, since writing the contents would have moved them to the present.
    for (const char* name : {"same.html", "other.html", "mode.html"})
        fs::last_write_time(at(std::string("site/a/") + name), earlier_time);
    // As the file system keeps it (Windows: in steps of 100 ns).
    earlier_time = fs::last_write_time(at("site/a/same.html"));

    struct {
        const char* name;
        const char* bytes;
        bool kept;
    } cases[] = {{"same.html", "same", true},
                 {"other.html", "new", false},
                 {"mode.html", "mode", false},   // other permission bits
                 {"added.html", "added", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The place below "built" is looked up below "site": built/a/same.html is compared with
        // site/a/same.html. Bytes and permission bits must both match, so mode.html is written
        // anew although its text is equal.
        EXPECT_FALSE(fsutil::write_page(&site, at("built/a"), c.name, c.bytes));
        std::string page = at(std::string("built/a/") + c.name);
        EXPECT_EQ(contents(page), c.bytes);
        // An equal time means the earlier file was kept. The contents and permissions must come
        // out right in either case.
        EXPECT_EQ(fs::last_write_time(page) == earlier_time, c.kept);
        EXPECT_EQ(fs::symlink_status(page).permissions(), site.new_file_perms);
    }
    // Without an earlier site, or outside the folder being built: written as any file.
    EXPECT_FALSE(fsutil::write_page(nullptr, at("built/a"), "none.html", "same"));
    EXPECT_NE(fs::last_write_time(at("built/a/none.html")), earlier_time);
    // The name starts with the text of the "built" path but is a sibling of that folder, so a
    // comparison by plain prefix would wrongly take it as inside.
    fs::create_directories(at("built-other"));
    EXPECT_FALSE(fsutil::write_page(&site, at("built-other"), "same.html", "same"));
    EXPECT_NE(fs::last_write_time(at("built-other/same.html")), earlier_time);
}

TEST_F(FilesTest, TemplateTextHasUnifiedLineBreaksAndKeepsTheMark) {
    if (fsutil::text_file_encoding() != "UTF-8") GTEST_SKIP() << "the template files are read in " << fsutil::text_file_encoding();
    // \r\n, \r and \n each become one \n. After "c" come \n, \r and \r\n, which give three breaks,
    // not four; the final \r becomes one more.
    put("t.html", "\xEF\xBB\xBF<p>a</p>\r\nb\rc\n\r\r\nd\r");
    EXPECT_EQ(read_text(at("t.html")), "\xEF\xBB\xBF<p>a</p>\nb\nc\n\n\nd\n");
    put("u.html", "caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(read_text(at("u.html")), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST_F(FilesTest, TemplateThatCannotBeReadOrDecodedStops) {
    if (fsutil::text_file_encoding() != "UTF-8") GTEST_SKIP() << "the template files are read in " << fsutil::text_file_encoding();
    // Four ways to break UTF-8: a lead byte with nothing after it, an encoded surrogate (U+D800),
    // "/" spelled in two bytes, and a three-byte character cut after two.
    put("latin.html", "caf\xE9");
    put("surrogate.html", "\xED\xA0\x80");
    put("overlong.html", "\xC0\xAF");
    put("cut.html", "ok \xE2\x82");
    fs::create_directories(at("folder.html"));
    std::vector<std::string> names = {"latin.html", "surrogate.html", "overlong.html", "cut.html", "folder.html", "missing"};
#ifndef _WIN32
    // Nothing ever writes to this pipe, so a plain blocking open for reading would wait forever.
    // The call has to turn it down instead.
    ASSERT_EQ(mkfifo(at("pipe.html").c_str(), 0600), 0);
    names.push_back("pipe.html");
#endif
    for (const std::string& name : names) {
        // The lambda supplies a string that is thrown away, as only the failure matters. The line
        // is the same for unreadable and undecodable files and gives no reason.
        auto [status, output] = stopped([&] { std::string t; return fsutil::read_template_file(at(name), t); }());
        EXPECT_EQ(status, 1) << name;
        EXPECT_EQ(output, "Error: Could not read the template file: " + at(name) + "\n");
    }
}

#ifdef _WIN32
// Windows has no locale encoding for files: they are read in the ANSI code page.
TEST_F(FilesTest, TemplateTextIsReadInTheAnsiCodePage) {
    if (fsutil::text_file_encoding() != "windows-1252") GTEST_SKIP() << "the ANSI code page here is not 1252";
    // In code page 1252 the byte E9 is U+00E9 and 80 is the euro sign U+20AC, which take two and
    // three bytes in UTF-8.
    put("latin.html", "caf\xE9\r\n\x80");
    EXPECT_EQ(read_text(at("latin.html")), "caf\xC3\xA9\n\xE2\x82\xAC");
    // UTF-8 is not guessed: its bytes are characters of the code page.
    put("utf8.html", "\xC3\xA9");
    // C3 and A9 are read as two characters, U+00C3 and U+00A9, and each becomes two bytes.
    EXPECT_EQ(read_text(at("utf8.html")), "\xC3\x83\xC2\xA9");
}
#endif

TEST_F(FilesTest, TemplateTextFollowsTheLocaleEncoding) {
    SKIP_UNLESS_POSIX("locales (Windows reads the ANSI code page)");
    // Copied into a string, because a later setlocale call may overwrite the text behind the
    // returned pointer.
    std::string previous = std::setlocale(LC_CTYPE, nullptr);
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    put("u.html", "\xC3\xA9\r\n");
    put("bad.html", "\xE9");
    std::string text = read_text(at("u.html"));
    auto result = stopped([&] { std::string t; return fsutil::read_template_file(at("bad.html"), t); }());
    // The locale belongs to the whole process, so both reads are finished and the old one is
    // restored before the results are checked.
    std::setlocale(LC_CTYPE, previous.c_str());
    EXPECT_EQ(text, "\xC3\xA9\n");
    EXPECT_EQ(result.first, 1);
}

TEST(FilesDecode, StrictInEachEncoding) {
    std::string text;
    // Single-byte text is turned into UTF-8 and its line breaks are unified in the same call: E9
    // becomes C3 A9, FF becomes C3 BF.
    EXPECT_TRUE(fsutil::decode_template_text("caf\xE9\r\n\xFF", "ISO-8859-1", text));
    EXPECT_EQ(text, "caf\xC3\xA9\n\xC3\xBF");
    // A byte-order mark read in a single-byte encoding stays as its three characters.
    EXPECT_TRUE(fsutil::decode_template_text("\xEF\xBB\xBFx", "ISO-8859-1", text));
    EXPECT_EQ(text, "\xC3\xAF\xC2\xBB\xC2\xBFx");
    EXPECT_TRUE(fsutil::decode_template_text("\x80", "CP1252", text));
    EXPECT_EQ(text, "\xE2\x82\xAC");
    // This is the name glibc reports for plain ASCII in the C locale. Bytes above 7F have no
    // meaning there, so the E9 below is refused.
    EXPECT_TRUE(fsutil::decode_template_text("plain\r", "ANSI_X3.4-1968", text));
    EXPECT_EQ(text, "plain\n");
    EXPECT_FALSE(fsutil::decode_template_text("caf\xE9", "ANSI_X3.4-1968", text));
#ifndef _WIN32
    // (The Windows build carries the converters of the ANSI code pages only.)
    EXPECT_TRUE(fsutil::decode_template_text("\xA4\xA2", "EUC-JP", text));
    // The pair A4 A2 is one character, U+3042; its first byte alone must fail and not be dropped.
    EXPECT_EQ(text, "\xE3\x81\x82");
    EXPECT_FALSE(fsutil::decode_template_text("\xA4", "EUC-JP", text));
#endif
    // The Windows code pages: a byte that 1253 leaves out, a broken and a cut double-byte character.
    EXPECT_TRUE(fsutil::decode_template_text("\xE1\xE2", "windows-1253", text));
    EXPECT_EQ(text, "\xCE\xB1\xCE\xB2");
    EXPECT_FALSE(fsutil::decode_template_text("\xD2", "windows-1253", text));
    // The same U+3042 as in the EUC-JP case, from a different byte pair, so the named encoding
    // really decides.
    EXPECT_TRUE(fsutil::decode_template_text("\x82\xA0", "windows-932", text));
    EXPECT_EQ(text, "\xE3\x81\x82");
    // 82 opens a two-byte character and 20 cannot be its second byte; in the next line the text
    // ends before a second byte comes.
    EXPECT_FALSE(fsutil::decode_template_text("\x82\x20", "windows-932", text));
    EXPECT_FALSE(fsutil::decode_template_text("a\x82", "windows-932", text));
    EXPECT_TRUE(fsutil::decode_template_text("\xC3\xA9", "utf8", text));
    EXPECT_FALSE(fsutil::decode_template_text("\xF4\x90\x80\x80", "UTF-8", text));  // above U+10FFFF
    // An unknown encoding name is a failure, with no fallback to another encoding.
    EXPECT_FALSE(fsutil::decode_template_text("x", "NO-SUCH-ENCODING", text));
}

TEST_F(FilesTest, CopyCarriesContentsModesTimesAndResolvesLinks) {
    SKIP_UNLESS_POSIX("file modes and symbolic links");
    put("tpl/index.html", "index");
    put("tpl/css/site.css", "css");
    put("tpl/css/deep/x.js", "js");
    put("elsewhere/linked.txt", "through a link");
    put("elsewhere/dir/inner.txt", "inner");
    fs::permissions(at("tpl/index.html"), fs::perms(0640));
    fs::permissions(at("tpl/css"), fs::perms(0750));
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(at("tpl/css/site.css"), old_time);
    // Setting a file's time does not touch its folder, so the folder's own time can be set here
    // once its entries exist.
    fs::last_write_time(at("tpl/css"), old_time);
    fs::create_symlink(at("elsewhere/linked.txt"), at("tpl/link.txt"));
    fs::create_directory_symlink(at("elsewhere/dir"), at("tpl/dirlink"));

    // out and out/new do not exist yet; the copy has to create the parents of its target too.
    EXPECT_FALSE(fsutil::copy_and_overwrite(at("tpl"), at("out/new/site")));

    EXPECT_EQ(contents(at("out/new/site/index.html")), "index");
    EXPECT_EQ(contents(at("out/new/site/css/deep/x.js")), "js");
    EXPECT_EQ(fs::status(at("out/new/site/index.html")).permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(at("out/new/site/css")).permissions(), fs::perms(0750));
    EXPECT_EQ(fs::last_write_time(at("out/new/site/css/site.css")), old_time);
    // Adding entries to a folder updates its time, so this match needs the copy to set the time
    // after the folder has been filled.
    EXPECT_EQ(fs::last_write_time(at("out/new/site/css")), old_time);
    EXPECT_FALSE(fs::is_symlink(at("out/new/site/link.txt")));
    EXPECT_EQ(contents(at("out/new/site/link.txt")), "through a link");
    // Links to folders are followed as well: the copy holds a real folder with the target's files
    // and no longer depends on "elsewhere".
    EXPECT_FALSE(fs::is_symlink(at("out/new/site/dirlink")));
    EXPECT_EQ(contents(at("out/new/site/dirlink/inner.txt")), "inner");
}

TEST_F(FilesTest, CopyReplacesWhateverWasThere) {
    put("tpl/a.html", "new");
    put("site/a.html", "old");
    // tpl has no such folder, so its absence afterwards shows that the old tree is replaced and
    // not merged with the new one.
    put("site/stale/b.html", "stale");
    EXPECT_FALSE(fsutil::copy_and_overwrite(at("tpl"), at("site")));
    EXPECT_EQ(contents(at("site/a.html")), "new");
    EXPECT_FALSE(fs::exists(at("site/stale")));

    put("plain", "a file in the way");
    EXPECT_FALSE(fsutil::copy_and_overwrite(at("tpl"), at("plain")));
    EXPECT_EQ(contents(at("plain/a.html")), "new");

#ifndef _WIN32
    // A link in the way is removed itself; what it points to is left alone.
    put("target/keep.txt", "keep");
    fs::create_directory_symlink(at("target"), at("linked"));
    EXPECT_FALSE(fsutil::copy_and_overwrite(at("tpl"), at("linked")));
    EXPECT_FALSE(fs::is_symlink(at("linked")));
    EXPECT_EQ(contents(at("target/keep.txt")), "keep");
#endif
}

TEST_F(FilesTest, CopyFailuresStopWithTheReason) {
    put("tpl/a.html", "a");
#ifndef _WIN32
    // Symbolic links and named pipes are POSIX only.
    fs::create_symlink(at("nowhere"), at("tpl/broken.html"));
    auto [status, output] = stopped(fsutil::copy_and_overwrite(at("tpl"), at("site")));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "Error: Could not copy: " + at("tpl/broken.html") + " (No such file or directory)\n");

    put("loop/a.html", "a");
    // The link leads back to the folder that holds it, so following it without a check would
    // descend without end.
    fs::create_directory_symlink(at("loop"), at("loop/again"));
    auto loop = stopped(fsutil::copy_and_overwrite(at("loop"), at("site2")));
    EXPECT_EQ(loop.first, 1);
    EXPECT_EQ(loop.second, "Error: Could not copy: " + at("loop/again") + " (Too many levels of symbolic links)\n");

    fs::create_directories(at("pipe"));
    ASSERT_EQ(mkfifo(at("pipe/fifo").c_str(), 0600), 0);
    auto pipe = stopped(fsutil::copy_and_overwrite(at("pipe"), at("site3")));
    EXPECT_EQ(pipe.first, 1);
    EXPECT_EQ(pipe.second, "Error: Could not copy: " + at("pipe/fifo") + " (not a regular file)\n");
#endif

    auto missing = stopped(fsutil::copy_and_overwrite(at("absent"), at("site4")));
    EXPECT_EQ(missing.first, 1);
    EXPECT_EQ(missing.second, "Error: Could not copy: " + at("absent") + " (No such file or directory)\n");

    // The parent of the target is a file. On POSIX tpl still holds the broken link, yet the folder
    // error is expected, so the target folder is made before the entries are copied.
    put("file", "x");
    auto parent = stopped(fsutil::copy_and_overwrite(at("tpl"), at("file/site")));
    EXPECT_EQ(parent.first, 1);
    EXPECT_EQ(parent.second, "Error: Could not create the folder: " + at("file/site") + " (" + below_a_file + ")\n");
}

TEST_F(FilesTest, RemovalsReportInsteadOfStopping) {
    put("tree/a/b.txt", "b");
    put("target/keep.txt", "keep");
#ifndef _WIN32
    // A link inside the tree must be removed as a link; descending through it would delete
    // target/keep.txt, which is checked below.
    fs::create_directory_symlink(at("target"), at("tree/link"));
#endif
    EXPECT_TRUE(fsutil::try_remove_tree(at("tree")));
    EXPECT_FALSE(fs::exists(at("tree")));
    EXPECT_TRUE(fs::exists(at("target/keep.txt")));
    EXPECT_TRUE(fsutil::try_remove_tree(at("tree")));  // already gone

    put("f.txt", "f");
    EXPECT_TRUE(fsutil::try_remove_file(at("f.txt")));
    EXPECT_FALSE(fs::exists(at("f.txt")));
    // A file that is already gone counts as removed, just as a missing tree does.
    EXPECT_TRUE(fsutil::try_remove_file(at("f.txt")));
    put("full/x", "x");
    // A folder with something in it is not removed by the file call, which reports this by
    // returning false.
    EXPECT_FALSE(fsutil::try_remove_file(at("full")));
}

}  // namespace
