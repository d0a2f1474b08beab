#pragma once
// The page of an article in a plain export: its HTML body with references to downloaded files.
#include <string>
#include <vector>

#include "json/value.h"
#include "service/downloads.h"

namespace folvane::exporting {

// The body with every downloaded file's address replaced by its local path ("/" separators).
std::string plain_page_text(const json::value& article_doc, const std::vector<service::downloaded_file>& files);

// Writes identifier + ".html" into the site folder; returns that name.
std::string write_plain_page(const json::value& article_doc, const std::string& identifier,
                             const std::string& site_folder, const std::vector<service::downloaded_file>& files);

}  // namespace folvane::exporting
