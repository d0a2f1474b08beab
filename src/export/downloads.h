#pragma once
// The images and attachments of one article, downloaded beside its pages.
#include <cstdint>
#include <string>
#include <vector>

#include "json/value.h"
#include "export/site_output.h"
#include "service/fetch_ahead.h"
#include "templates/article_pages.h"
#include "templates/layout.h"

namespace folvane::exporting {

struct download_counts {
    long files = 0;            // put in place
    std::uint64_t bytes = 0;   // their size
    long failed = 0;           // warned about and left out
};

// Every content block with a string url, in order: its folder, its progress line, the download,
// and the file put in place under its local name. Returns the (url, local path) pairs of the
// files in place; a download that fails is warned about and left out; a file that cannot be
// written ends the run. Files go below `site.build`; printed paths name `site.folder`.
std::vector<templates::downloaded_file> download_article_files(service::fetch_ahead& fetcher,
                                                               const json::value& article_doc,
                                                               const site_output& site,
                                                               const std::string& article_folder,
                                                               const std::string& identifier,
                                                               const templates::template_scan& scan,
                                                               download_counts& counts);

}  // namespace folvane::exporting
