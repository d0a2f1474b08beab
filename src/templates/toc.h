#pragma once
// Tables of contents: one file per manual and per table-of-contents template.
#include <string>
#include <vector>

#include "json/value.h"
#include "templates/layout.h"

namespace folvane::templates {

// Cuts a template's text at its "{{chapter}}" and "{{article}}" markers.
toc_template cut_toc_template(const std::string& path, const std::string& text);

// The text pieces of every template for the current manual, in discovery order.
struct toc_buffers {
    std::vector<std::vector<std::string>> pieces;
};

void toc_manual_start(toc_buffers& buffers, const template_scan& scan, const json::value& manual_doc);
void toc_chapter_start(toc_buffers& buffers, const template_scan& scan, const json::value& chapter_entry);
// Stops the run (status 1) when no written page has a template's extension.
void toc_article_entry(toc_buffers& buffers, const template_scan& scan, const json::value& article_doc,
                       const std::vector<std::string>& article_files_paths);
void toc_chapter_end(toc_buffers& buffers, const template_scan& scan, const json::value& chapter_entry);
// Adds the manual tail and writes every file.
void toc_manual_end(toc_buffers& buffers, const template_scan& scan, const json::value& manual_doc,
                    const std::string& site_folder, const std::string& manual_identifier,
                    const std::string& manual_file_name);

}  // namespace folvane::templates
