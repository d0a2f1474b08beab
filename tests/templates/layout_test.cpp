/*
 * Checks the template side of a site export against real files in a scratch folder: scanning a
 * template, checking and filling a site folder, making article folders, and cleaning up markers.
 * Each test builds its own tree with the fixture's helpers, calls the functions under test and
 * compares the exact output text, the status and the folder listing. Most tests first run a scan,
 * because its result is the input to the later site and article steps. Results that can carry an
 * error line test as true on failure, so success is checked with EXPECT_FALSE. Helpers fold such a
 * result into one value, in which status -1 means that no error stopped the run.
 */
#include "templates/layout.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/immutable_flag.h"
#include "support/portable.h"

namespace fs = std::filesystem;
namespace fsutil = folvane::fsutil;
namespace templates = folvane::templates;
using folvane::testing_support::set_immutable;

namespace {

struct outcome {
    int status = -1;  // -1: the run went on
    std::string output;
};

// The lines as they would be printed, then the failure's line and status.
outcome reported(const fsutil::result& failed, const std::vector<std::string>& lines = {}) {
    // A result converts to true when it holds a failure, so only then is it dereferenced. On
    // success the status keeps its default of -1 and the output consists of the collected lines
    // alone.
    outcome result;
    for (const std::string& line : lines) result.output += line + "\n";
    if (failed) {
        result.status = failed->status;
        result.output += failed->line + "\n";
    }
    return result;
}

// Starts from an empty scan and passes it to the caller even when the scan failed. Lines gathered
// before a failure stay in the output ahead of the error line, which lets the tests pin down how
// far the scan got.
outcome scanned(const std::string& template_folder, const std::string& output_folder,
                templates::template_scan* scan_out = nullptr) {
    templates::template_scan scan;
    std::vector<std::string> lines;
    fsutil::result failed = templates::scan_template(template_folder, output_folder, scan, lines);
    if (scan_out) *scan_out = scan;
    return reported(failed, lines);
}

std::string article_folder(const templates::template_scan& scan, const std::string& site, const std::string& id) {
    std::string folder;
    fsutil::result failed = templates::set_up_article_folder(scan, site, id, folder);
    // The message after << is evaluated only if the expectation fails, so failed->line is not read
    // on success.
    EXPECT_FALSE(failed) << failed->line;
    return folder;
}


class LayoutTest : public testing::Test {
protected:
    void SetUp() override {
        root_ = folvane::testing_support::make_scratch_folder("folvane-layout");
    }
    void TearDown() override {
        // The immutable flags have to go first, since remove_all cannot delete entries in a folder
        // that still carries one. The error_code overload keeps a failed removal from throwing out
        // of the tear-down.
        for (const std::string& path : locked_) set_immutable(path, false);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string at(const std::string& relative) const { return folvane::testing_support::path_below(root_, relative); }
    // Creates missing parent folders, then overwrites the file; with no bytes given it makes an
    // empty file, which is enough for a marker. Binary mode keeps "\r\n" and non-ASCII bytes
    // exactly as written. The temporary stream closes at the end of the statement, so the content
    // is on disk before the next step.
    void put(const std::string& relative, const std::string& bytes = "") {
        fs::create_directories(fs::path(at(relative)).parent_path());
        std::ofstream(at(relative), std::ios::binary) << bytes;
    }
    // A missing file also gives "", so a comparison with an empty string does not prove that the
    // file exists.
    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Every entry below `folder`, relative and sorted, folders marked with a trailing "/".
    std::vector<std::string> tree(const std::string& folder) const {
        // Directory iteration has no fixed order, hence the sort, and generic_string gives "/" on
        // each platform. For example, img/logo.png is listed as "img/" followed by "img/logo.png".
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            std::string name = fs::relative(entry.path(), folder).generic_string();
            names.push_back(entry.is_directory() ? name + "/" : name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // For tests that need a valid scan as their starting point. The output folder "out" lies
    // beside the template folders, so the overlap check does not get in the way.
    templates::template_scan scan_of(const std::string& template_folder) {
        templates::template_scan scan;
        outcome result = scanned(template_folder, at("out"), &scan);
        EXPECT_EQ(result.status, -1) << result.output;
        return scan;
    }

    std::string root_;
    std::vector<std::string> locked_;
};

TEST_F(LayoutTest, NoTemplateFolderMeansPlainPages) {
    templates::template_scan scan;
    outcome result = scanned("", at("out"), &scan);
    // An empty template path is no error: the run goes on with a warning, and the flags stay
    // false.
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.output, "Warn: Template folder not specified.  Will output HTML files only.\n");
    EXPECT_FALSE(scan.template_specified);
    EXPECT_FALSE(scan.is_article_folder || scan.is_image_folder || scan.is_attach_folder || scan.is_manual_files);
}

TEST_F(LayoutTest, ScanReportsEveryMarker) {
    put("tpl/index.html", "home");
    put("tpl/@article/@article.html", "<h1>{{title}}</h1>\r\n");
    put("tpl/media/@images", "ignored");
    put("tpl/@attachments");
    put("tpl/@toc.html", "<ul>{{chapter}}<li>{{article}}</li>{{chapter}}</ul>");
    // The trailing slash is deliberate: the scan must keep the path as typed, so the reported
    // paths begin with this exact string and have no doubled separator.
    const std::string typed = at("tpl") + "/";
    templates::template_scan scan;
    outcome result = scanned(typed, at("out"), &scan);

    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.output,
              "Info: Template folder has @article folder. " + typed + "@article\n"
              "Info: Template folder has @images file. media\n"
              "Info: Template folder has @attachments file. \n"
              "Info: @article file(s) found.\n"
              "Info: @toc file(s) found.\n");
    EXPECT_TRUE(scan.template_specified);
    EXPECT_EQ(scan.template_folder, typed);
    EXPECT_TRUE(scan.is_article_folder);
    EXPECT_EQ(scan.at_article_folder, typed + "@article");
    EXPECT_TRUE(scan.is_image_folder);
    EXPECT_EQ(scan.at_images_folder, "media");
    EXPECT_TRUE(scan.is_attach_folder);
    // The marker sits directly in the template folder, so its relative folder is empty. Only the
    // flag tells this apart from a template with no such marker; @images in media gives "media"
    // instead.
    EXPECT_EQ(scan.at_attach_folder, "");
    ASSERT_EQ(scan.article_files.size(), 1u);
    EXPECT_EQ(scan.article_files[0].path, typed + "@article" + folvane::testing_support::path_separator + "@article.html");
    // The file was written with "\r\n" and is held with "\n": line ends are normalised on reading.
    EXPECT_EQ(scan.article_files[0].text, "<h1>{{title}}</h1>\n");
    EXPECT_TRUE(scan.is_manual_files);
    ASSERT_EQ(scan.manual_files.size(), 1u);
    EXPECT_EQ(scan.manual_files[0].path, typed + "@toc.html");
    EXPECT_EQ(scan.manual_files[0].extension, ".html");
}

TEST_F(LayoutTest, ScanWithoutOptionalMarkers) {
    put("tpl/pages/@article.htm", "a");
    put("tpl/@article.txt", "b");
    templates::template_scan scan;
    outcome result = scanned(at("tpl"), at("out"), &scan);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.output,
              "Info: No @article folder found.\n"
              "Info: No @images file found.\n"
              "Info: No @attachments file found.\n"
              "Info: @article file(s) found.\n"
              "Warn: No @toc file found.\n");
    EXPECT_FALSE(scan.is_article_folder || scan.is_image_folder || scan.is_attach_folder || scan.is_manual_files);
    // Discovery order: the template folder's own files before those of its subfolders.
    ASSERT_EQ(scan.article_files.size(), 2u);
    EXPECT_EQ(scan.article_files[0].path, at("tpl/@article.txt"));
    EXPECT_EQ(scan.article_files[1].path, at("tpl/pages/@article.htm"));
}

TEST_F(LayoutTest, ScanErrorsStopWithStatusOne) {
    struct error_case {
        std::vector<std::string> files;
        std::string template_folder;
        std::string output;
    };
    const std::string not_found = "Error: Template folder not found. Try 'run -h' if you need help.\n";
    // The cases share one scratch folder, so each keeps to its own letter. The lines before each
    // error show the order of the checks: @article folder, @images, @attachments, then @article
    // files. In case a, an @article folder nested in another counts as a second one. In case d the
    // template folder is itself named @article, which does not count as finding one. Case e passes
    // a plain file as the template folder and fails only at the @article file check.
    const std::vector<error_case> cases = {
        {{}, "missing", not_found},
        {{"a/@article/x", "a/@article/in/@article/y", "a/@article.html"},
         "a",
         "Error: More than one @article folder found.\n"},
        {{"b/@images", "b/@article/@images", "b/@article.html"},
         "b",
         "Info: Template folder has @article folder. " + at("b/@article") + "\nError: More than one @images file found.\n"},
        {{"c/x/@attachments", "c/y/@attachments", "c/@article.html"},
         "c",
         "Info: No @article folder found.\nInfo: No @images file found.\n"
         "Error: More than one @attachments file found.\n"},
        {{"d/@article/page.html", "d/@article.", "d/@article"},
         "d/@article",
         "Info: No @article folder found.\nInfo: No @images file found.\nInfo: No @attachments file found.\n"
         "Error: No @article file found.\n"},
        {{"e"},
         "e",
         "Info: No @article folder found.\nInfo: No @images file found.\nInfo: No @attachments file found.\n"
         "Error: No @article file found.\n"},
#ifndef _WIN32
        // (A path through a file: Windows drops the final separator and finds the file.)
        {{"f/@article.html"}, "f/@article.html/", not_found},
#endif
    };
    for (const auto& c : cases) {
        for (const std::string& file : c.files) put(file, "x");
        outcome result = scanned(at(c.template_folder), at("out"));
        EXPECT_EQ(result.status, 1) << c.template_folder;
        EXPECT_EQ(result.output, c.output) << c.template_folder;
    }
}

TEST_F(LayoutTest, UnreadableTemplateStopsTheScan) {
    // The test needs a byte that cannot be decoded. A lone 0xE9 is invalid in UTF-8 but can be a
    // valid character in another encoding, where the read would succeed.
    if (fsutil::text_file_encoding() != "UTF-8") GTEST_SKIP() << "the template files are read in " << fsutil::text_file_encoding();
    put("tpl/@article.html", "caf\xE9");
    outcome result = scanned(at("tpl"), at("out"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              "Info: No @article folder found.\nInfo: No @images file found.\nInfo: No @attachments file found.\n"
              "Info: @article file(s) found.\n"
              "Error: Could not read the template file: " + at("tpl/@article.html") + "\n");
}

TEST_F(LayoutTest, OutputFolderInsideTheTemplateIsRefused) {
    put("tpl/@article.html", "x");
    const std::string lines =
        "Info: No @article folder found.\nInfo: No @images file found.\nInfo: No @attachments file found.\n"
        "Info: @article file(s) found.\nWarn: No @toc file found.\n";
    // Four spellings that lead to the template folder or below it, so comparing the raw strings
    // would not do. The path with ./x/../out/ comes down to tpl/out although x does not exist. The
    // error repeats the path as given, not in its resolved form.
    for (const std::string& output : {at("tpl"), at("tpl/out"), at("tpl/") + "./x/../out/", root_ + "//tpl"}) {
        outcome result = scanned(at("tpl"), output);
        EXPECT_EQ(result.status, 1) << output;
        EXPECT_EQ(result.output, lines + "Error: The site folder and the template folder overlap: " + output + "\n");
    }
    // tplx merely shares leading characters with tpl and is a separate folder. The parent folder
    // is accepted as an output folder, whereas check_site_folder refuses a site folder that
    // contains the template.
    for (const std::string& output : {at("tplx"), root_}) {
        outcome result = scanned(at("tpl"), output);
        EXPECT_EQ(result.status, -1) << output;
    }
}

TEST_F(LayoutTest, SiteSetUpCopiesTheTemplateAndMarksTheFolder) {
    put("tpl/@article.html", "page");
    put("tpl/css/site.css", "css");
    put("tpl/.folvane-export", "the template's own");
    templates::template_scan scan = scan_of(at("tpl"));

    fs::create_directories(at("out/Site"));
    EXPECT_FALSE(templates::fill_site_folder(scan, at("out/Site")));
    // The @article.html file is still there after filling; removing markers is left to
    // clean_up_site.
    EXPECT_EQ(tree(at("out/Site")), (std::vector<std::string>{".folvane-export", "@article.html", "css/", "css/site.css"}));
    // The template has a file with the marker's name, and its text must not end up in the site:
    // the marker is empty. The listing above already proved that it exists, which this comparison
    // alone would not.
    EXPECT_EQ(contents(at("out/Site/.folvane-export")), "");
}

TEST_F(LayoutTest, SiteSetUpRefusesForeignFolders) {
    put("tpl/@article.html", "page");
    templates::template_scan scan = scan_of(at("tpl"));
    put("unmarked/keep.txt", "mine");
    put("file", "mine");
    // Here the marker's name belongs to a folder, which does not count as a marker.
    put("marker-folder/.folvane-export/x", "mine");
    std::vector<std::string> names = {"unmarked", "file", "marker-folder"};
#ifndef _WIN32
    // Symbolic links are POSIX only.
    put("real/.folvane-export", "");
    put("real/keep.txt", "mine");
    // The link's target does hold a genuine marker, yet the link must be refused, as replacing
    // through it would affect a folder elsewhere. The second case turns this round: a real folder
    // whose marker is a link to a genuine one.
    fs::create_directory_symlink(at("real"), at("link"));
    put("linked-marker/keep.txt", "mine");
    fs::create_symlink(at("real/.folvane-export"), at("linked-marker/.folvane-export"));
    names.insert(names.end(), {"link", "linked-marker"});
#endif

    for (const std::string& name : names) {
        outcome result = reported(templates::check_site_folder(scan, at(name)));
        EXPECT_EQ(result.status, 1) << name;
        EXPECT_EQ(result.output, "Error: Not replacing a folder that this exporter did not create: " + at(name) + "\n");
    }
    EXPECT_EQ(contents(at("unmarked/keep.txt")), "mine");
    EXPECT_EQ(contents(at("file")), "mine");
#ifndef _WIN32
    EXPECT_EQ(contents(at("real/keep.txt")), "mine");
    EXPECT_EQ(contents(at("linked-marker/keep.txt")), "mine");
#endif
}

TEST_F(LayoutTest, SiteSetUpRefusesOverlapBeforeTouchingAnything) {
    put("outer/tpl/@article.html", "page");
    put("outer/.folvane-export", "");
    templates::template_scan scan = scan_of(at("outer/tpl"));
    // This folder and outer both carry a marker, so the marker check cannot be what refuses them.
    // The template folder has none, and the overlap error for it shows that overlap is tested
    // before the marker.
    put("outer/tpl/sub/.folvane-export", "");
    for (const std::string& site : {at("outer/tpl"), at("outer/tpl/sub"), at("outer"), at("outer/tpl/../tpl/")}) {
        outcome result = reported(templates::check_site_folder(scan, site));
        EXPECT_EQ(result.status, 1) << site;
        EXPECT_EQ(result.output, "Error: The site folder and the template folder overlap: " + site + "\n");
    }
    EXPECT_EQ(contents(at("outer/tpl/@article.html")), "page");
    EXPECT_TRUE(fs::exists(at("outer/tpl/sub/.folvane-export")));
}

TEST_F(LayoutTest, PlainSiteFolderMarkedOnlyWhenCreated) {
    EXPECT_FALSE(templates::make_plain_site_folder(at("out/deep/Site")));
    EXPECT_EQ(tree(at("out/deep/Site")), (std::vector<std::string>{".folvane-export"}));
    put("out/deep/Site/page.html", "kept");
    // A second run on the same folder succeeds and keeps its pages; unlike a template site, a
    // plain one is not emptied.
    EXPECT_FALSE(templates::make_plain_site_folder(at("out/deep/Site")));
    EXPECT_EQ(contents(at("out/deep/Site/page.html")), "kept");

    put("mine/notes.txt", "mine");
    // An existing folder without a marker is accepted but stays unmarked. Adding one would wrongly
    // claim that the exporter had created it.
    EXPECT_FALSE(templates::make_plain_site_folder(at("mine")));
    EXPECT_EQ(tree(at("mine")), (std::vector<std::string>{"notes.txt"}));
}

TEST_F(LayoutTest, ArticleFolderIsAFreshCopyBesideTheAtArticleFolder) {
    put("tpl/@article.html", "page");
    put("tpl/docs/@article/img/logo.png", "logo");
    templates::template_scan scan = scan_of(at("tpl") + "/");
    fs::create_directories(at("out/Site"));
    EXPECT_FALSE(templates::fill_site_folder(scan, at("out/Site")));
    // Altering the site's own @article folder shows where the copy comes from: this file must not
    // turn up in folder 42, which is filled from the template.
    put("out/Site/docs/@article/changed-in-site", "x");

    std::string folder = article_folder(scan, at("out/Site"), "42");
    EXPECT_EQ(folder, at("out/Site/docs/42"));
    EXPECT_EQ(tree(folder), (std::vector<std::string>{"img/", "img/logo.png"}));

    // A page left by an earlier run must disappear when the same id is set up again, so the folder
    // is rebuilt and not merged.
    put("out/Site/docs/42/page.html", "from the last run");
    folder = article_folder(scan, at("out/Site"), "42");
    EXPECT_EQ(tree(folder), (std::vector<std::string>{"img/", "img/logo.png"}));

    put("top/@article/a.css", "a");
    put("top/@article/@article.html", "page");
    templates::template_scan top = scan_of(at("top"));
    // With @article directly below the template folder, the article folder lands directly below
    // the site. Nothing created out/Other beforehand, so missing parents are made on the way.
    EXPECT_EQ(article_folder(top, at("out/Other"), "7"), at("out/Other/7"));
    // The template's own files would only be deleted by the clean-up: they are not copied.
    EXPECT_EQ(tree(at("out/Other/7")), (std::vector<std::string>{"a.css"}));
}

TEST_F(LayoutTest, CleanUpLeavesNoMarkers) {
    put("tpl/@article/@article.html", "page");
    put("tpl/@article/@toc.html", "toc");
    put("tpl/@article/@images");
    put("tpl/files/@attachments");
    put("tpl/@toc.txt", "toc");
    put("tpl/index.html", "home");
    // A folder whose name ends in @article goes with all its contents, even the unmarked x.html,
    // while @articles stays. The nested @article lies inside a folder that is removed too, so the
    // clean-up has to cope with both matches.
    put("tpl/Copy of @article/x.html", "x");
    put("tpl/Copy of @article/@article/y.html", "y");
    put("tpl/@articles/z.html", "z");
    const std::string site = at("out/Site");
    // The recursive copy creates the site folder itself but not its parent, so out must exist
    // first.
    fs::create_directories(at("out"));
    fs::copy(at("tpl"), site, fs::copy_options::recursive);
    put("out/Site/.folvane-export");
    put("out/Site/1/1.html", "article page");
    put("out/Site/files/report.pdf", "download");

    // Unlike the calls that return a result, this one returns true on success. Folders that held
    // only a marker file beside real content, such as files, survive, and so does the exporter's
    // own marker.
    EXPECT_TRUE(templates::clean_up_site(site));
    EXPECT_EQ(tree(site), (std::vector<std::string>{".folvane-export", "1/", "1/1.html", "@articles/", "@articles/z.html",
                                                     "files/", "files/report.pdf", "index.html"}));
}

TEST_F(LayoutTest, CleanUpFailureIsReportedAndTheRunGoesOn) {
    put("out/Site/@toc.html", "toc");
    put("out/Site/@article/x.html", "x");
    put("out/Site/locked/@article.html", "page");
#ifdef _WIN32
    // A read-only file cannot be deleted on Windows.
    fs::permissions(at("out/Site/locked/@article.html"), fs::perms::owner_read);
    bool cleaned = templates::clean_up_site(at("out/Site"));
    fs::permissions(at("out/Site/locked/@article.html"), fs::perms::owner_all);
#else
    // Deleting a file needs write permission on its folder, but root bypasses permission bits, so
    // root needs the immutable flag instead. The folder is recorded in locked_ so that TearDown
    // can clear the flag.
    if (geteuid() == 0) {
        if (!set_immutable(at("out/Site/locked"), true)) GTEST_SKIP() << "cannot lock a folder here";
        locked_.push_back(at("out/Site/locked"));
    } else {
        fs::permissions(at("out/Site/locked"), fs::perms(0555));
    }
    bool cleaned = templates::clean_up_site(at("out/Site"));
    // Write permission is restored before the checks, as TearDown could not otherwise empty this
    // folder.
    if (geteuid() != 0) fs::permissions(at("out/Site/locked"), fs::perms(0755));
#endif

    EXPECT_FALSE(cleaned);
    // The step that failed ends the clean-up: later steps leave their markers.
    EXPECT_TRUE(fs::exists(at("out/Site/@toc.html")));
    EXPECT_TRUE(fs::exists(at("out/Site/@article/x.html")));
}

}  // namespace
