// Times the rendering of one very large article page: an HTML body of many megabytes that refers
// to hundreds of downloaded files, filled into an HTML template or a JSON template, or written as
// a plain page.
//
//   render_bench MB FILES KIND [ROUNDS]      KIND: html, json or plain; ROUNDS: default 3
//
// Prints "render", MB, FILES, KIND, the first render's seconds and the best of ROUNDS renders'
// seconds, tab-separated. The first render is the one an export pays for a large article: its
// memory is fresh. Later ones in the same process may reuse memory that the allocator kept,
// which it does for blocks below 32 MiB only, so only the first compares fairly across sizes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "export/plain_page.h"
#include "json/value.h"
#include "templates/article_pages.h"

namespace {

using namespace folvane;

const char* const html_template =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>{{meta_title}}</title>\n"
    "<meta name=\"description\" content=\"{{meta_description}}\">\n"
    "<link rel=\"stylesheet\" href=\"../assets/site.css\">\n</head>\n<body>\n"
    "<header>manual {{manual_id}} / chapter {{chapter_id}}</header>\n"
    "<article id=\"a{{id}}\">\n<h1>{{title}}</h1>\n{{html}}\n</article>\n"
    "<footer>Last edited by {{last_edited_by}} at {{last_edited_at}}; created {{created_at}}.</footer>\n"
    "</body>\n</html>\n";

const char* const json_template = "{{json}}\n";

struct big_article {
    json::value doc;
    std::vector<templates::downloaded_file> files;
};

std::string file_url(std::size_t i) {
    bool attachment = i % 4 == 3;
    std::string folder = "https://files.folvane.localhost/f/101/" + std::to_string(400000 + i / 4);
    if (attachment) return folder + "/a" + std::to_string(i) + "-guide.pdf";
    return folder + "/original/a" + std::to_string(i) + ".png?v=1";
}

// A body of `bytes` bytes: filler prose with every file referred to about as often as its place
// in the body allows, the images once as original and once as medium-size variant.
big_article make_article(std::size_t bytes, std::size_t file_count) {
    big_article article;
    std::vector<std::string> references;
    for (std::size_t i = 0; i < file_count; ++i) {
        std::string url = file_url(i);
        std::string plain = url.substr(0, url.find('?'));
        bool attachment = i % 4 == 3;
        std::string name = plain.substr(plain.rfind('/') + 1);
        article.files.push_back({url, std::string(attachment ? "attachments/" : "images/") + name});
        if (attachment) {
            references.push_back("<p><a href=\"" + url + "\">Download the guide</a></p>\n");
        } else {
            std::string medium = plain;
            medium.replace(medium.find("/original/"), 10, "/medium/");
            references.push_back("<p><img src=\"" + url + "\" alt=\"figure\"></p>\n<p><img src=\"" + medium +
                                 "\" alt=\"thumb\"></p>\n");
        }
    }
    const std::string paragraph =
        "<p>Folvane keeps every manual in chapters and every chapter in articles. This paragraph stands in "
        "for the prose of a real article: steps, notes, warnings and the odd table. Caf\xc3\xa9 cr\xc3\xa8me and "
        "\xe4\xb8\xad\xe6\x96\x87 make sure that the JSON writer has characters to escape.</p>\n";
    std::string body;
    body.reserve(bytes + paragraph.size());
    std::size_t next_reference = 0;
    while (body.size() < bytes) {
        // Spread the references evenly over the body.
        if (next_reference < references.size() &&
            body.size() >= next_reference * bytes / references.size())
            body += references[next_reference++];
        else
            body += paragraph;
    }
    while (next_reference < references.size()) body += references[next_reference++];

    json::value inner = json::make_object();
    inner.set("id", json::make_integer("400001"));
    inner.set("title", json::make_string("A very large article"));
    inner.set("manual_id", json::make_integer("2001"));
    inner.set("chapter_id", json::make_integer("30001"));
    inner.set("last_edited_by", json::make_string("bencher"));
    inner.set("last_edited_at", json::make_string("2024-05-01T10:00:00Z"));
    inner.set("meta_title", json::make_string("A very large article"));
    inner.set("meta_description", json::make_string("Generated"));
    inner.set("meta_search", json::make_null());
    inner.set("created_at", json::make_string("2024-01-01T09:00:00Z"));
    inner.set("html_body", json::make_string(std::move(body)));
    json::value blocks = json::make_array();
    for (const templates::downloaded_file& file : article.files) {
        json::value block = json::make_object();
        bool attachment = file.local_path.rfind("attachments/", 0) == 0;
        block.set("type", json::make_string(attachment ? "AttachmentContent" : "ImageContent"));
        block.set("url", json::make_string(file.url));
        blocks.push_back(std::move(block));
    }
    inner.set("content_blocks", std::move(blocks));
    article.doc = json::make_object();
    article.doc.set("article", std::move(inner));
    return article;
}

// Download addresses left in a page. Template pages redirect all of them; plain pages only the
// exact addresses of the blocks, so the medium-size variants of the images stay.
std::size_t addresses_left(const std::string& page) {
    std::size_t count = 0;
    for (std::size_t at = page.find("https://files."); at != std::string::npos; at = page.find("https://files.", at + 1))
        ++count;
    return count;
}

struct timings {
    double first = 0;
    double best = 1e300;
};

template <typename Work>
timings time_rounds(const char* what, int rounds, std::size_t expected_left, const Work& work) {
    timings result;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        std::optional<std::string> page = work();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!page) {
            std::fprintf(stderr, "render_bench: the %s page passed the page size limit\n", what);
            std::exit(1);
        }
        if (round == 0) result.first = took.count();
        result.best = std::min(result.best, took.count());
        // A page that was not redirected would make the timing meaningless.
        if (round == 0 && addresses_left(*page) != expected_left) {
            std::fprintf(stderr, "render_bench: the %s page was not redirected as expected\n", what);
            std::exit(1);
        }
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: render_bench MB FILES html|json|plain [ROUNDS]\n");
        return 2;
    }
    std::size_t megabytes = std::strtoull(argv[1], nullptr, 10);
    std::size_t file_count = std::strtoull(argv[2], nullptr, 10);
    std::string kind = argv[3];
    int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

    big_article article = make_article(megabytes * 1000 * 1000, file_count);
    std::size_t images = file_count - file_count / 4;
    timings took;
    if (kind == "html") {
        took = time_rounds("HTML", rounds, 0, [&] {
            return templates::fill_article_page(html_template, article.doc, article.files, "article");
        });
    } else if (kind == "json") {
        took = time_rounds("JSON", rounds, 0, [&] {
            return templates::fill_article_page(json_template, article.doc, article.files, "article");
        });
    } else if (kind == "plain") {
        took = time_rounds("plain", rounds, images, [&] { return exporting::plain_page_text(article.doc, article.files); });
    } else {
        std::fprintf(stderr, "render_bench: unknown kind %s\n", kind.c_str());
        return 2;
    }
    std::printf("render\t%zu\t%zu\t%s\t%.4f\t%.4f\n", megabytes, file_count, kind.c_str(), took.first, took.best);
    return 0;
}
