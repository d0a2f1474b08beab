#pragma once
// Tables of contents: one file per manual and per table-of-contents template.
#include <cstdint>
#include <string>
#include <vector>

#include "fsutil/files.h"
#include "fsutil/result.h"
#include "fsutil/room.h"
#include "json/value.h"
#include "templates/layout.h"

namespace folvane::templates {

// Cuts a template's text at its "{{chapter}}" and "{{article}}" markers.
toc_template cut_toc_template(const std::string& path, const std::string& text);

// The text pieces of every template for the current manual, in discovery order, and where each
// table of contents will be written.
struct toc_buffers {
    std::vector<std::vector<std::string>> pieces;
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> folders;
    std::vector<std::string> names;
    const fsutil::earlier_site* earlier = nullptr;  // the site being built beside its earlier copy
};

// Each call fails only when a table of contents would pass the page size limit, or (an article
// entry) when no written page has a template's extension (status 1).
fsutil::result toc_manual_start(toc_buffers& buffers, const template_scan& scan, const json::value& manual_doc,
                                const std::string& site_folder, const std::string& manual_identifier,
                                const std::string& manual_file_name);
fsutil::result toc_chapter_start(toc_buffers& buffers, const template_scan& scan, const json::value& chapter_entry);
fsutil::result toc_article_entry(toc_buffers& buffers, const template_scan& scan, const json::value& article_doc,
                                 const std::vector<std::string>& article_files_paths);
fsutil::result toc_chapter_end(toc_buffers& buffers, const template_scan& scan, const json::value& chapter_entry);
// Adds the manual tail and writes every file.
// Writes the manual's tables of contents; a write that fails is done once more when `room` let go
// of something (what waits on the disk for later).
fsutil::result toc_manual_end(toc_buffers& buffers, const template_scan& scan, const json::value& manual_doc,
                              const fsutil::make_room& room = {});

}  // namespace folvane::templates
