#pragma once
// The images and attachments of one article, downloaded beside its pages.
#include <string>
#include <vector>

#include "json/value.h"
#include "templates/layout.h"

namespace folvane::service {

struct downloaded_file {
    std::string url;         // the block's url as given
    std::string local_path;  // folder as written into pages, joined with the local name
};

// The local file name: the part after the last "/" of the whole address, cut before the first "?"
// after it, nothing decoded, then made safe as one path component.
std::string local_name(const std::string& url);

// The address as sent: without its fragment, controls, spaces and non-ASCII bytes percent-encoded.
std::string request_address(const std::string& url);

// Downloads one URL into `directory`; returns the local name, or "" when the download was
// skipped or failed (a warning has then been printed and no file is left for it).
std::string download_file(const std::string& directory, const std::string& url);

// Every content block with a string url, in order.
std::vector<downloaded_file> download_article_files(const json::value& article_doc, const std::string& site_folder,
                                                    const std::string& article_folder, const std::string& identifier,
                                                    const templates::template_scan& scan);

}  // namespace folvane::service
