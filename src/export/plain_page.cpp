/*
 * Builds an article's page from its HTML body, pointing downloaded addresses at the local files,
 * and writes it only when the text could be built. A page over the size limit comes back as a
 * failure naming the target file, and nothing is written.
 */
#include "export/plain_page.h"

#include "fsutil/files.h"
#include "fsutil/paths.h"
#include "fsutil/result.h"
#include "templates/text_replace.h"

namespace folvane::exporting {

std::optional<std::string> plain_page_text(const json::value& article_doc,
                                           const std::vector<templates::downloaded_file>& files) {
    std::vector<templates::replacement> rules;
    rules.reserve(files.size());
    // The rules keep the order of files. A local path such as "images\a.png" goes in as
    // "images/a.png", since addresses in HTML use "/".
    for (const templates::downloaded_file& file : files)
        rules.push_back({file.url, templates::replace_all(file.local_path, "\\", "/")});
    std::string storage;
    return templates::replace_in_order(templates::html_body(article_doc, storage), rules,
                                       static_cast<std::size_t>(fsutil::page_size_limit));
}

fsutil::result write_plain_page(const json::value& article_doc, const std::string& identifier,
                                const std::string& site_folder, const std::vector<templates::downloaded_file>& files,
                                bool& unchanged) {
    // Reset first, so that a failure on the way cannot leave the caller's earlier value standing.
    unchanged = false;
    std::string name = identifier + ".html";
    std::optional<std::string> text = plain_page_text(article_doc, files);
    if (!text)
        return fsutil::file_failure("Could not write the file", fsutil::join(site_folder, name), fsutil::page_size_reason);
    return fsutil::write_changed_file(site_folder, name, *text, unchanged);
}

}  // namespace folvane::exporting
