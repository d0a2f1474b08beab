#pragma once
// The page of an article in a plain export: its HTML body with references to downloaded files.
#include <optional>
#include <string>
#include <vector>

#include "fsutil/result.h"
#include "json/value.h"
#include "templates/article_pages.h"

namespace folvane::exporting {

// The body with every downloaded file's address replaced by its local path ("/" separators);
// nullopt when the page would be larger than the page size limit.
std::optional<std::string> plain_page_text(const json::value& article_doc,
                                           const std::vector<templates::downloaded_file>& files);

// Writes identifier + ".html" into the site folder, unless the file there already holds the same
// bytes (`unchanged`).
fsutil::result write_plain_page(const json::value& article_doc, const std::string& identifier,
                                const std::string& site_folder, const std::vector<templates::downloaded_file>& files,
                                bool& unchanged);

}  // namespace folvane::exporting
