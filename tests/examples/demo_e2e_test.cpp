// The shipped sample account exported with the shipped templates: the demo must produce a site
// that works offline (every local reference reaches a file) and JSON that reads back.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "templates/text_replace.h"
#include "support/harness.h"

namespace fs = std::filesystem;
using folvane::testing_support::load_service;
using folvane::testing_support::make_temp_dir;
using folvane::testing_support::run_exporter;

namespace {

fs::path repo_root() { return folvane::testing_support::repository_root(); }

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The sample account names the default test port; a build with another port serves it there.
std::string sample_account() {
    std::string account = read_bytes(repo_root() / "examples" / "sample-account" / "account.json");
    return folvane::templates::replace_all(account, "folvane.localhost:47443",
                                           folvane::testing_support::test_domain);
}

std::vector<fs::path> files_with_extension(const fs::path& root, const std::string& extension) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().extension() == extension) found.push_back(entry.path());
    }
    return found;
}

std::vector<std::string> href_and_src_values(const std::string& html) {
    static const std::regex attribute(R"re(\b(?:href|src)\s*=\s*(?:"([^"]*)"|'([^']*)'))re",
                                      std::regex::icase);
    std::vector<std::string> values;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), attribute); it != std::sregex_iterator(); ++it) {
        values.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    }
    return values;
}

// A reference is relative when it names no scheme, no root and is not a bare fragment.
bool is_relative_reference(const std::string& ref) {
    if (ref.empty() || ref[0] == '#' || ref[0] == '/') return false;
    const auto colon = ref.find(':');
    const auto delimiter = ref.find_first_of("/?#");
    return colon == std::string::npos || (delimiter != std::string::npos && delimiter < colon);
}

std::string local_part(const std::string& ref) {
    std::string path = ref.substr(0, ref.find_first_of("?#"));
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
            decoded += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    return decoded;
}

struct demo_export : ::testing::Test {
    std::string home = make_temp_dir();
    std::string out = make_temp_dir();

    demo_export() { load_service(sample_account()); }

    void export_with(const std::string& template_name) {
        const auto result = run_exporter({"-n", "demo", "-u", "demo", "-p", "demo-token", "-t",
                                          (repo_root() / "examples" / "templates" / template_name).string(),
                                          "-o", out},
                                         home);
        ASSERT_EQ(result.status, 0) << result.out;
    }
};

TEST_F(demo_export, SiteTemplateGivesAnOfflineSiteWithoutBrokenLocalReferences) {
    export_with("site");
    const fs::path site = fs::path(out) / "7100";
    // Both manual indexes and all six article pages, each in its own article folder.
    for (const char* page : {"7200.html", "7210.html", "7401/7401.html", "7402/7402.html", "7403/7403.html",
                             "7404/7404.html", "7405/7405.html", "7406/7406.html"}) {
        EXPECT_TRUE(fs::is_regular_file(site / page)) << page;
    }

    std::set<std::string> reached;
    for (const auto& page : files_with_extension(out, ".html")) {
        const std::string html = read_bytes(page);
        // Every image and attachment of the sample is downloaded, so no page may still point at the service.
        EXPECT_EQ(html.find("folvane.localhost"), std::string::npos) << page;
        for (const auto& ref : href_and_src_values(html)) {
            if (!is_relative_reference(ref)) continue;
            const fs::path target = page.parent_path() / local_part(ref);
            EXPECT_TRUE(fs::is_regular_file(target)) << page << " refers to missing " << ref;
            reached.insert(fs::weakly_canonical(target).lexically_relative(fs::weakly_canonical(site)).generic_string());
        }
    }
    // The checks above must have covered the stylesheet, the back links, the downloads (the medium-size
    // image variant included) and the index links, not passed over an empty set.
    for (const char* file : {"assets/site.css", "7200.html", "7210.html", "7401/images/account-structure.svg",
                             "7403/images/first-export.png", "7404/images/template-flow.svg",
                             "7405/attachments/quick-reference.pdf", "7406/7406.html"}) {
        EXPECT_EQ(reached.count(file), 1u) << file << " is not referenced by any page";
    }

    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        EXPECT_NE(entry.path().filename().string().rfind('@', 0), 0u) << "template marker left: " << entry.path();
    }
}

TEST_F(demo_export, JsonTemplateGivesArticleDocumentsAndManualManifestsThatParse) {
    export_with("json");
    const fs::path site = fs::path(out) / "7100";
    int articles = 0;
    int manuals = 0;
    for (const auto& file : files_with_extension(site, ".json")) {
        const auto parsed = folvane::json::parse(read_bytes(file));
        ASSERT_TRUE(parsed.ok) << file << ": " << parsed.error;
        if (parsed.doc.find("article") != nullptr) ++articles;
        if (const auto* manual = parsed.doc.find("manual")) {
            ++manuals;
            const auto* chapters = manual->find("chapters");
            ASSERT_TRUE(chapters != nullptr && chapters->is_array()) << file;
            for (const auto& chapter : chapters->items()) {
                const auto* listed = chapter.find("articles");
                ASSERT_TRUE(listed != nullptr && listed->is_array()) << file;
                for (const auto& entry : listed->items()) {
                    // The manifest names each exported article's page: <title>.json beside it.
                    const auto* title = entry.find("title");
                    ASSERT_TRUE(title != nullptr && title->is_string()) << file;
                    EXPECT_TRUE(fs::is_regular_file(site / (std::string(title->text()) + ".json"))) << title->text();
                }
            }
        }
    }
    EXPECT_EQ(articles, 6);
    EXPECT_EQ(manuals, 2);
    // Downloads are redirected inside the JSON text too.
    const std::string first_export = read_bytes(site / "7403.json");
    EXPECT_NE(first_export.find("images/first-export.png"), std::string::npos);
    EXPECT_EQ(first_export.find("folvane.localhost"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(site / "attachments" / "quick-reference.pdf"));
}

// The Markdown template makes a MkDocs site that builds in strict mode without a warning: every
// page, image, attachment and index link is found where the page says.
TEST_F(demo_export, MarkdownTemplateGivesAMkDocsSiteThatBuildsStrictly) {
    if (!folvane::testing_support::markdown_exporter)
        GTEST_SKIP() << "the Windows build was made without gumbo (scripts/windows/build)";
    export_with("markdown");
    const fs::path site = fs::path(out) / "7100";
    for (const char* page : {"mkdocs.yml", "docs/index.md", "docs/7200.md", "docs/7210.md", "docs/7401.md",
                             "docs/7406.md", "docs/images/first-export.png", "docs/attachments/quick-reference.pdf"})
        EXPECT_TRUE(fs::is_regular_file(site / page)) << page;

    const std::string page = read_bytes(site / "docs" / "7403.md");
    EXPECT_EQ(page.rfind("---\ntitle: \"Your first export\"\nid: \"7403\"\nlast_edited_at: \"", 0), 0u) << page;
    EXPECT_NE(page.find("](images/first-export.png)"), std::string::npos) << page;
    EXPECT_NE(read_bytes(site / "docs" / "7200.md").find("- [Welcome to the exporter](<7401.md>)\n"), std::string::npos);

    const std::string log = (fs::path(out) / "mkdocs.log").string();
    const std::string command = "cd '" + site.string() + "' && mkdocs build --strict > '" + log + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_bytes(log);
    const std::string said = read_bytes(log);
    EXPECT_EQ(said.find("WARNING"), std::string::npos) << said;
    EXPECT_TRUE(fs::is_regular_file(site / "site" / "7403" / "index.html")) << said;
}

}  // namespace
