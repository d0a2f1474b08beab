#pragma once
// The images and attachments of one article, downloaded beside its pages.
#include <cstdint>
#include <string>
#include <vector>

#include "export/download_records.h"
#include "export/site_output.h"
#include "json/value.h"
#include "service/fetch_ahead.h"
#include "templates/article_pages.h"
#include "templates/layout.h"

namespace folvane::exporting {

struct download_counts {
    long files = 0;            // put in place
    std::uint64_t bytes = 0;   // their size
    long unchanged = 0;        // of `files`, those kept as they were: the server said they had not changed
    long failed = 0;           // warned about and left out
};

// The folder of an article's downloads of a block type, relative to the site folder.
std::string downloads_folder(const templates::template_scan& scan, const std::string& identifier,
                             const std::string& type);

// How a download is asked for: conditionally when the records hold one for its address and local
// path. The walk and the requests made ahead of it both decide through this.
service::download_conditions download_conditions_of(const site_records& records,
                                                    const templates::template_scan& scan,
                                                    const std::string& identifier, const std::string& type,
                                                    const std::string& url);

// Every content block with a string url, in order: its folder, its progress line, the download,
// and the file put in place under its local name, or kept as it is when the server says it has
// not changed (in template mode taken from the earlier site folder, `records.site_folder`), and
// noted in the records. Returns the (url, local path) pairs of the files in place; a download
// that fails is warned about and left out; a file that cannot be written ends the run. Files go
// below `site.build`; printed paths name `site.folder`.
std::vector<templates::downloaded_file> download_article_files(service::fetch_ahead& fetcher,
                                                               const json::value& article_doc,
                                                               const site_output& site,
                                                               const std::string& article_folder,
                                                               const std::string& identifier,
                                                               const templates::template_scan& scan,
                                                               site_records& records, download_counts& counts);

}  // namespace folvane::exporting
