#include "export/plain_page.h"

#include "fsutil/files.h"
#include "templates/article_pages.h"
#include "templates/text_replace.h"

namespace folvane::exporting {

std::string plain_page_text(const json::value& article_doc, const std::vector<service::downloaded_file>& files) {
    std::vector<templates::replacement> rules;
    rules.reserve(files.size());
    for (const service::downloaded_file& file : files)
        rules.push_back({file.url, templates::replace_all(file.local_path, "\\", "/")});
    std::string storage;
    return templates::replace_in_order(templates::html_body(article_doc, storage), rules);
}

std::string write_plain_page(const json::value& article_doc, const std::string& identifier,
                             const std::string& site_folder, const std::vector<service::downloaded_file>& files) {
    std::string name = identifier + ".html";
    fsutil::write_file(site_folder, name, plain_page_text(article_doc, files));
    return name;
}

}  // namespace folvane::exporting
