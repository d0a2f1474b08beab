#include "templates/article_pages.h"

#include "fsutil/files.h"
#include "fsutil/paths.h"
#include "json/json_text.h"
#include "json/text_form.h"
#include "templates/text_replace.h"

namespace folvane::templates {

const std::vector<std::string> article_handlebars = {
    "id",           "title",        "manual_id",        "chapter_id",  "last_edited_by",
    "last_edited_at", "meta_title", "meta_description", "meta_search", "created_at",
};

namespace {

const json::value* article_member(const json::value& article_doc, std::string_view name) {
    const json::value* article = article_doc.find("article");
    return article == nullptr ? nullptr : article->find(name);
}

std::string repeat_back(std::size_t count) {
    std::string back;
    for (std::size_t i = 0; i < count; ++i) back += "../";
    return back;
}

}  // namespace

// The body goes in as it is; a null body is an empty page rather than the word "None". A string
// body is not copied: it can be many megabytes. Other kinds are written into `storage`.
std::string_view html_body(const json::value& article_doc, std::string& storage) {
    const json::value* body = article_member(article_doc, "html_body");
    if (body == nullptr || body->is_null()) return {};
    if (body->is_string()) return body->text();
    storage = json::text_form(*body);
    return storage;
}

std::string file_extension(const std::string& path) {
    std::string name = fsutil::split_last(path).second;
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    // Leading dots mark a hidden file, not an extension.
    if (name.find_first_not_of('.') >= dot) return "";
    return name.substr(dot);
}

std::string field_text(const json::value& article_doc, const std::string& name) {
    const json::value* field = article_member(article_doc, name);
    if (field == nullptr) return "None";
    return json::text_form(*field);
}

std::optional<std::string> fill_article_page(const std::string& template_text, const json::value& article_doc,
                                             const std::vector<downloaded_file>& files, const std::string& back_dir) {
    const auto limit = static_cast<std::size_t>(fsutil::page_size_limit);
    // Every step copies the whole page, which can hold a body of many megabytes: the ten fields
    // therefore go in as one step rather than ten.
    std::string body_storage;
    std::optional<std::string> text = replace_all(template_text, "{{html}}", html_body(article_doc, body_storage), limit);
    if (!text) return std::nullopt;
    // The JSON of a large article is costly: only write it when a placeholder wants it, and only
    // when the page would not pass the limit with it.
    if (text->find("{{json}}") != std::string::npos) {
        if (json::json_text_size(article_doc) > limit) return std::nullopt;
        text = replace_all(*text, "{{json}}", json::to_json_text(article_doc), limit);
        if (!text) return std::nullopt;
    }
    std::vector<replacement> fields;
    fields.reserve(article_handlebars.size());
    for (const std::string& name : article_handlebars)
        fields.push_back({"{{" + name + "}}", field_text(article_doc, name)});
    text = replace_in_order(*text, fields, limit);
    if (!text) return std::nullopt;

    std::vector<replacement> redirects;
    redirects.reserve(files.size() * 2);
    for (const downloaded_file& file : files) {
        std::string plain_url = file.url.substr(0, file.url.find('?'));
        std::string local = back_dir + replace_all(file.local_path, "\\", "/");
        // Medium-size variants differ from the original only in that segment.
        std::string thumbnail_url = replace_all(plain_url, "/original/", "/medium/");
        redirects.push_back({std::move(plain_url), local});
        redirects.push_back({std::move(thumbnail_url), std::move(local)});
    }
    return replace_in_order(*text, redirects, limit);
}

fsutil::result render_article_pages(const json::value& article_doc, const std::string& identifier,
                                    const std::string& site_folder, const std::vector<downloaded_file>& files,
                                    const template_scan& scan, std::vector<std::string>& page_paths) {
    for (const template_file& tmpl : scan.article_files) {
        std::string folder = fsutil::find_relative_path(tmpl.path, scan.template_folder);
        std::string name = identifier + file_extension(tmpl.path);
        std::string page_path = name;
        std::string back_dir;
        std::string directory = site_folder;
        if (!folder.empty()) {
            folder = replace_all(folder, "@article", identifier);
            page_path = fsutil::join(folder, name);
            back_dir = repeat_back(fsutil::split_path(folder).size());
            directory = fsutil::join(site_folder, folder);
        }
        std::optional<std::string> page = fill_article_page(tmpl.text, article_doc, files, back_dir);
        if (!page)
            return fsutil::file_failure("Could not write the file", fsutil::join(directory, name),
                                        fsutil::page_size_reason);
        if (fsutil::result written = fsutil::write_file(directory, name, *page)) return written;
        page_paths.push_back(page_path);
    }
    return std::nullopt;
}

}  // namespace folvane::templates
