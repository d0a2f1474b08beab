#include "templates/toc.h"

#include <string_view>

#include "cli/report.h"
#include "fsutil/files.h"
#include "fsutil/paths.h"
#include "json/json_text.h"
#include "json/text_form.h"
#include "templates/article_pages.h"
#include "templates/text_replace.h"

namespace folvane::templates {

namespace {

std::vector<std::string> split_at(std::string_view text, std::string_view marker) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, start)) {
        pieces.emplace_back(text.substr(start, at - start));
        start = at + marker.size();
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

// A missing member reads as null, like a missing article field.
std::string member_text(const json::value* object, std::string_view name) {
    const json::value* member = object == nullptr ? nullptr : object->find(name);
    return member == nullptr ? "None" : json::text_form(*member);
}

std::string manual_title(const json::value& manual_doc) {
    return member_text(manual_doc.find("manual"), "title");
}

std::string with_title(const std::string& fragment, const std::string& title) {
    return replace_all(fragment, "{{title}}", title);
}

// One piece list per template, whichever call comes first.
void fit(toc_buffers& buffers, const template_scan& scan) {
    if (buffers.pieces.size() != scan.manual_files.size()) buffers.pieces.resize(scan.manual_files.size());
}

// The page with the template's extension, reached from the table of contents' own folder.
std::string article_link(const toc_template& tmpl, const std::string& template_folder,
                         const std::vector<std::string>& article_files_paths) {
    for (const std::string& page : article_files_paths) {
        if (file_extension(page) != tmpl.extension) continue;
        std::string link;
        std::string toc_folder = fsutil::find_relative_path(tmpl.path, template_folder);
        if (!toc_folder.empty())
            for (std::size_t i = 0, n = fsutil::split_path(toc_folder).size(); i < n; ++i) link += "../";
        if constexpr (fsutil::platform_rules == fsutil::path_rules::windows)
            link += replace_all(page, "\\", "/");
        else
            link += page;
        return link;
    }
    cli::stop(1, "Error: We didn't find a file extension match for the article from the TOC with: " +
                     tmpl.extension);
}

}  // namespace

toc_template cut_toc_template(const std::string& path, const std::string& text) {
    toc_template tmpl;
    tmpl.path = path;
    tmpl.extension = file_extension(path);

    std::vector<std::string> chapter_pieces = split_at(text, "{{chapter}}");
    // With a single marker the text before it is the chapter region; the text after it is dropped.
    if (chapter_pieces.size() < 3) chapter_pieces = {"", chapter_pieces[0], ""};

    std::vector<std::string> article_pieces = split_at(chapter_pieces[1], "{{article}}");
    if (article_pieces.size() < 3) {
        tmpl.trailing = article_pieces[0];
        article_pieces = {"", "", ""};
    }

    tmpl.manual_head = chapter_pieces[0];
    tmpl.chapter_head = article_pieces[0];
    tmpl.article_entry = article_pieces[1];
    tmpl.chapter_tail = article_pieces[2];
    tmpl.manual_tail = chapter_pieces[2];
    return tmpl;
}

void toc_manual_start(toc_buffers& buffers, const template_scan& scan, const json::value& manual_doc) {
    fit(buffers, scan);
    std::string title = manual_title(manual_doc);
    for (std::size_t i = 0; i < scan.manual_files.size(); ++i) {
        buffers.pieces[i].clear();
        buffers.pieces[i].push_back(with_title(scan.manual_files[i].manual_head, title));
    }
}

void toc_chapter_start(toc_buffers& buffers, const template_scan& scan, const json::value& chapter_entry) {
    fit(buffers, scan);
    std::string title = member_text(&chapter_entry, "title");
    for (std::size_t i = 0; i < scan.manual_files.size(); ++i)
        buffers.pieces[i].push_back(with_title(scan.manual_files[i].chapter_head, title));
}

void toc_article_entry(toc_buffers& buffers, const template_scan& scan, const json::value& article_doc,
                       const std::vector<std::string>& article_files_paths) {
    fit(buffers, scan);
    std::vector<std::string> fields;
    fields.reserve(article_handlebars.size());
    for (const std::string& name : article_handlebars) fields.push_back(field_text(article_doc, name));

    for (std::size_t i = 0; i < scan.manual_files.size(); ++i) {
        const toc_template& tmpl = scan.manual_files[i];
        // Chosen even when the entry does not use it, so a missing page is reported early.
        std::string link = article_link(tmpl, scan.template_folder, article_files_paths);
        std::string entry = tmpl.article_entry;
        for (std::size_t f = 0; f < article_handlebars.size(); ++f)
            entry = replace_all(entry, "{{" + article_handlebars[f] + "}}", fields[f]);
        buffers.pieces[i].push_back(replace_all(entry, "{{link}}", link));
    }
}

void toc_chapter_end(toc_buffers& buffers, const template_scan& scan, const json::value& chapter_entry) {
    fit(buffers, scan);
    std::string title = member_text(&chapter_entry, "title");
    for (std::size_t i = 0; i < scan.manual_files.size(); ++i)
        buffers.pieces[i].push_back(with_title(scan.manual_files[i].chapter_tail, title));
}

void toc_manual_end(toc_buffers& buffers, const template_scan& scan, const json::value& manual_doc,
                    const std::string& site_folder, const std::string& manual_identifier,
                    const std::string& manual_file_name) {
    fit(buffers, scan);
    std::string title = manual_title(manual_doc);
    const std::string& base_name = manual_file_name.empty() ? manual_identifier : manual_file_name;
    std::string json_text;
    bool json_done = false;

    for (std::size_t i = 0; i < scan.manual_files.size(); ++i) {
        const toc_template& tmpl = scan.manual_files[i];
        std::vector<std::string>& pieces = buffers.pieces[i];
        pieces.push_back(with_title(tmpl.manual_tail, title));

        // Joined once here: appending to one growing text per entry would be quadratic.
        std::size_t size = tmpl.trailing.size();
        for (const std::string& piece : pieces) size += piece.size();
        std::string content;
        content.reserve(size);
        for (const std::string& piece : pieces) content += piece;
        content += tmpl.trailing;
        pieces.clear();

        if (content.find("{{json}}") != std::string::npos) {
            if (!json_done) {
                json_text = json::to_json_text(manual_doc);
                json_done = true;
            }
            content = replace_all(content, "{{json}}", json_text);
        }

        std::string folder = fsutil::find_relative_path(tmpl.path, scan.template_folder);
        std::string directory = folder.empty() ? site_folder : fsutil::join(site_folder, folder);
        fsutil::write_file(directory, base_name + tmpl.extension, content);
    }
}

}  // namespace folvane::templates
