#pragma once
// Article pages from the article templates.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fsutil/files.h"
#include "fsutil/result.h"
#include "json/value.h"
#include "templates/layout.h"

namespace folvane::templates {

// A downloaded file of the article: the block's url as given, and the local path as written into
// pages (folder joined with the local name).
struct downloaded_file {
    std::string url;
    std::string local_path;
};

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

// The placeholders of article templates, in fill order: "html", "json", then the fields.
extern const std::vector<std::string> article_placeholders;

// The path from a folder to a file, both relative to the site folder, with "/" between its
// components and ".." only where the file lies outside the folder: "images/a.png" from "" to
// "images/a.png", "../b/c.md" from "a" to "b/c.md".
std::string relative_reference(const std::string& from_folder, const std::string& target);

// Fills one template's text for an article and redirects downloaded files (pure; no file access).
// `page_folder` is the page's folder relative to the site folder ("" at its top). nullopt when the
// page would be larger than the page size limit.
std::optional<std::string> fill_article_page(const std::string& template_text, const json::value& article_doc,
                                             const std::vector<downloaded_file>& files, const std::string& page_folder);

// Writes one page per article template, adding each page's path relative to the site folder to
// `page_paths` as it is written. `earlier`: the site being built beside its earlier copy, if so.
fsutil::result render_article_pages(const json::value& article_doc, const std::string& identifier,
                                    const std::string& site_folder, const std::vector<downloaded_file>& files,
                                    const template_scan& scan, std::vector<std::string>& page_paths,
                                    const fsutil::earlier_site* earlier = nullptr);

}  // namespace folvane::templates
