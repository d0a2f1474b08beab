#include "export/plain_page.h"

#include "fsutil/files.h"
#include "json/text_form.h"
#include "templates/text_replace.h"

namespace folvane::exporting {

std::string html_body_text(const json::value& article_doc) {
    const json::value& body = *article_doc.find("article")->find("html_body");
    if (body.is_string()) return body.text;
    if (body.is_null()) return "";
    return json::text_form(body);
}

std::string plain_page_text(const json::value& article_doc, const std::vector<service::downloaded_file>& files) {
    std::vector<templates::replacement> rules;
    rules.reserve(files.size());
    for (const service::downloaded_file& file : files)
        rules.push_back({file.url, templates::replace_all(file.local_path, "\\", "/")});
    // A string body is used where it lies: it can be many megabytes.
    const json::value& body = *article_doc.find("article")->find("html_body");
    if (body.is_string()) return templates::replace_in_order(body.text, rules);
    return templates::replace_in_order(html_body_text(article_doc), rules);
}

std::string write_plain_page(const json::value& article_doc, const std::string& identifier,
                             const std::string& site_folder, const std::vector<service::downloaded_file>& files) {
    std::string name = identifier + ".html";
    fsutil::write_file(site_folder, name, plain_page_text(article_doc, files));
    return name;
}

}  // namespace folvane::exporting
