#pragma once
// Article pages from the article templates.
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "service/downloads.h"
#include "templates/layout.h"

namespace folvane::templates {

// The article's HTML body: a string as it is (not copied), null or missing as "", any other kind
// in its text form, written into `storage`.
std::string_view html_body(const json::value& article_doc, std::string& storage);

// The text of one field placeholder: missing counts as null ("None"), otherwise the text form.
std::string field_text(const json::value& article_doc, const std::string& name);

// The ten field placeholders, in fill order.
extern const std::vector<std::string> article_handlebars;

// The extension of the path's file name from its last "." ("" when there is none, or when the
// name only starts with dots): "a/@article.tar.gz" -> ".gz", ".hidden" -> "".
std::string file_extension(const std::string& path);

// Fills one template's text for an article and redirects downloaded files (pure; no file access).
std::string fill_article_page(const std::string& template_text, const json::value& article_doc,
                              const std::vector<service::downloaded_file>& files, const std::string& back_dir);

// Writes one page per article template; returns the page paths relative to the site folder.
std::vector<std::string> render_article_pages(const json::value& article_doc, const std::string& identifier,
                                              const std::string& site_folder,
                                              const std::vector<service::downloaded_file>& files,
                                              const template_scan& scan);

}  // namespace folvane::templates
