// Times the HTML to Markdown conversion of the {{html|markdown}} placeholder on bodies of three
// shapes, and gumbo's parse alone beside it:
//   prose    the bench account's bodies: paragraphs of text, a heading, images and a link
//   sample   the sample account's six bodies (headings, lists, tables, code, quotes) over and over
//   markup   dense markup: nested lists, tables, emphasis, links and code in every line
//
//   markdown_bench KIND MB [ROUNDS]      ROUNDS: default 5
//
// Prints "markdown", KIND, MB, the best conversion's wall seconds and CPU seconds, MB/s by CPU
// time, and gumbo's best parse of the same body in CPU seconds, tab-separated. CPU time counts:
// on a machine shared with other work the wall time says more about the others.
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "templates/markdown.h"

namespace {

using namespace folvane;

const char* const filler =
    "Folvane keeps every manual in chapters and every chapter in articles. This paragraph stands in for the "
    "prose of a real article: steps, notes, warnings and the odd table. Caf\xc3\xa9 cr\xc3\xa8me, "
    "\xe4\xb8\xad\xe6\x96\x87 and \xf0\x9f\x98\x80 make sure that the JSON writer has characters to escape. ";

std::string prose_body() {
    std::string body = "<h1>Article 400001</h1>\n";
    for (int i = 0; i < 3; ++i) {
        std::string url = "https://files.folvane.localhost/f/1/original/a" + std::to_string(i) + ".png";
        body += "<p><img src=\"" + url + "?v=1\" alt=\"figure\"></p>\n";
        std::string medium = url;
        medium.replace(medium.find("/original/"), 10, "/medium/");
        body += "<p><img src=\"" + medium + "\" alt=\"thumb\"></p>\n";
    }
    body += "<p><a href=\"https://files.folvane.localhost/f/1/guide.pdf\">Download the guide</a></p>\n";
    while (body.size() < 20 * 1024) body += std::string("<p>") + filler + "</p>\n";
    return body;
}

std::string sample_bodies() {
    std::ifstream in(SAMPLE_ACCOUNT, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    json::parse_result parsed = json::parse(text.str());
    std::string bodies;
    std::vector<const json::value*> stack{&parsed.doc};
    while (!stack.empty()) {
        const json::value* v = stack.back();
        stack.pop_back();
        if (v->is_object()) {
            if (const json::value* body = v->find("html_body"); body != nullptr && body->is_string())
                bodies += std::string(body->text()) + "\n";
            for (std::size_t i = 0; i < v->member_count(); ++i) stack.push_back(&v->member_value(i));
        } else if (v->is_array()) {
            for (const json::value& item : v->items()) stack.push_back(&item);
        }
    }
    return bodies;
}

std::string markup_body() {
    return "<h2>Steps <em>and</em> <code>code</code></h2>\n<ol>\n<li><strong>Open</strong> the <a href=\"s.html\">"
           "settings</a></li>\n<li>Pick <em>Export</em>, then <code>-t</code><ul><li>one</li><li>two <b>b</b></li>"
           "</ul></li>\n</ol>\n<table><tr><th>Name</th><th>Kind</th></tr><tr><td><code>@toc</code></td><td>file"
           "</td></tr><tr><td><i>x</i></td><td>y<br>z</td></tr></table>\n<blockquote><p>Note: <s>old</s> new"
           "</p></blockquote>\n<pre><code class=\"language-sh\">./run -h\n</code></pre>\n";
}

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: markdown_bench prose|sample|markup MB [ROUNDS]\n");
        return 2;
    }
    std::string kind = argv[1];
    std::size_t megabytes = std::strtoull(argv[2], nullptr, 10);
    int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    std::string unit = kind == "prose" ? prose_body() : kind == "sample" ? sample_bodies() : kind == "markup" ? markup_body() : "";
    if (unit.empty()) {
        std::fprintf(stderr, "markdown_bench: unknown kind %s\n", kind.c_str());
        return 2;
    }
    // Bodies of the unit's size, converted one after another as an export would, to MB in all.
    std::size_t count = std::max<std::size_t>(1, megabytes * 1000 * 1000 / unit.size());

    double best_wall = 1e300;
    double best_cpu = 1e300;
    double best_parse = 1e300;
    std::size_t markdown_bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        double cpu = cpu_seconds();
        for (std::size_t i = 0; i < count; ++i) markdown_bytes = templates::html_to_markdown(unit).size();
        best_cpu = std::min(best_cpu, cpu_seconds() - cpu);
        best_wall = std::min(best_wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

        cpu = cpu_seconds();
        GumboOptions options = kGumboDefaultOptions;
        options.max_errors = 0;
        options.fragment_context = GUMBO_TAG_BODY;
        for (std::size_t i = 0; i < count; ++i)
            gumbo_destroy_output(&options, gumbo_parse_with_options(&options, unit.data(), unit.size()));
        best_parse = std::min(best_parse, cpu_seconds() - cpu);
    }
    double total_mb = static_cast<double>(count * unit.size()) / 1e6;
    std::printf("markdown\t%s\t%.1f\t%.4f\t%.4f\t%.1f\t%.4f\n", kind.c_str(), total_mb, best_wall, best_cpu,
                total_mb / best_cpu, best_parse);
    if (markdown_bytes == 0) return 1;
    return 0;
}
