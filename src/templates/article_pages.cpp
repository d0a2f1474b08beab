#include "templates/article_pages.h"

#include <algorithm>
#include <array>

#include "fsutil/files.h"
#include "fsutil/paths.h"
#include "fsutil/result.h"
#include "json/json_text.h"
#include "json/text_form.h"
#include "templates/markdown.h"
#include "templates/placeholder_filters.h"
#include "templates/text_replace.h"

namespace folvane::templates {

const std::vector<std::string> article_handlebars = {
    "id",           "title",        "manual_id",        "chapter_id",  "last_edited_by",
    "last_edited_at", "meta_title", "meta_description", "meta_search", "created_at",
};

const std::vector<std::string> article_placeholders = [] {
    std::vector<std::string> names = {"html", "json"};
    names.insert(names.end(), article_handlebars.begin(), article_handlebars.end());
    return names;
}();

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

// The components of a path relative to the site folder, split at "/" and, where `backslash`, at
// "\\" too.
std::vector<std::string> components(const std::string& path, bool backslash) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        bool separator = c == '/' || (backslash && c == '\\');
        if (!separator) {
            part += c;
            continue;
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        part.clear();
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
}

// What the passes after "{{html}}" replace: the later placeholders in every form, and the
// addresses of the downloaded files. The Markdown of a body must not bring any of them back
// where the body kept them from those passes.
std::vector<std::string> later_pass_texts(const std::vector<downloaded_file>& files) {
    std::vector<std::string> texts;
    for (std::size_t i = 1; i < article_placeholders.size(); ++i)
        for (std::string& form : placeholder_forms(article_placeholders[i])) texts.push_back(std::move(form));
    for (const downloaded_file& file : files) {
        std::string plain_url = file.url.substr(0, file.url.find('?'));
        texts.push_back(replace_all(plain_url, "/original/", "/medium/"));
        texts.push_back(std::move(plain_url));
    }
    return texts;
}

}  // namespace

std::string relative_reference(const std::string& from_folder, const std::string& target) {
    // The page's folder splits as the platform's paths do; in the file's path every "\\" stands for
    // "/", as in every reference to a download.
    std::vector<std::string> from = components(from_folder, fsutil::platform_rules == fsutil::path_rules::windows);
    std::vector<std::string> to = components(target, true);
    std::size_t common = 0;
    // The file's own name is never part of the shared folders.
    while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
    std::string path = repeat_back(from.size() - common);
    for (std::size_t i = common; i < to.size(); ++i) {
        if (i > common) path += '/';
        path += to[i];
    }
    return path;
}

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
                                             const std::vector<downloaded_file>& files, const std::string& page_folder) {
    const auto limit = static_cast<std::size_t>(fsutil::page_size_limit);
    // Markdown site generators resolve links inside their content folder only: a page meant for
    // one refers to files by the shortest way.
    const bool markdown_links = holds_markdown_filter(template_text, article_placeholders);

    // Every step copies the whole page, which can hold a body of many megabytes: the ten fields
    // therefore go in as one step rather than ten when none of them is filtered.
    std::string body_storage;
    const std::string_view body = html_body(article_doc, body_storage);
    std::array<std::string, filter_count> body_forms;
    std::optional<std::string> text = fill_placeholder(
        template_text, "html",
        [&](placeholder_filter filter) -> std::string_view {
            if (filter == placeholder_filter::none) return body;
            std::string& form = body_forms[static_cast<std::size_t>(filter)];
            form = filter == placeholder_filter::markdown ? html_to_markdown(body, later_pass_texts(files))
                                                          : filtered_value(body, filter);
            return form;
        },
        limit);
    if (!text) return std::nullopt;
    // The JSON of a large article is costly: only write it when a placeholder wants it, and only
    // when the page would not pass the limit with it.
    if (text->find("{{json") != std::string::npos) {
        if (json::json_text_size(article_doc) > limit) return std::nullopt;
        text = fill_placeholder(*text, "json", json::to_json_text(article_doc), limit);
        if (!text) return std::nullopt;
    }
    bool filtered_fields = std::any_of(article_handlebars.begin(), article_handlebars.end(),
                                       [&](const std::string& name) { return holds_filtered_form(*text, name); });
    if (filtered_fields) {
        for (const std::string& name : article_handlebars) {
            text = fill_placeholder(*text, name, field_text(article_doc, name), limit);
            if (!text) return std::nullopt;
        }
    } else {
        std::vector<replacement> fields;
        fields.reserve(article_handlebars.size());
        for (const std::string& name : article_handlebars)
            fields.push_back({"{{" + name + "}}", field_text(article_doc, name)});
        text = replace_in_order(*text, fields, limit);
        if (!text) return std::nullopt;
    }

    const std::string back_dir = page_folder.empty() ? "" : repeat_back(fsutil::split_path(page_folder).size());
    std::vector<replacement> redirects;
    redirects.reserve(files.size() * 2);
    for (const downloaded_file& file : files) {
        std::string plain_url = file.url.substr(0, file.url.find('?'));
        std::string local = markdown_links ? relative_reference(page_folder, file.local_path)
                                           : back_dir + replace_all(file.local_path, "\\", "/");
        // Medium-size variants differ from the original only in that segment.
        std::string thumbnail_url = replace_all(plain_url, "/original/", "/medium/");
        redirects.push_back({std::move(plain_url), local});
        redirects.push_back({std::move(thumbnail_url), std::move(local)});
    }
    return replace_in_order(*text, redirects, limit);
}

fsutil::result render_article_pages(const json::value& article_doc, const std::string& identifier,
                                    const std::string& site_folder, const std::vector<downloaded_file>& files,
                                    const template_scan& scan, std::vector<std::string>& page_paths,
                                    const fsutil::earlier_site* earlier) {
    for (const template_file& tmpl : scan.article_files) {
        std::string folder = fsutil::find_relative_path(tmpl.path, scan.template_folder);
        std::string name = identifier + file_extension(tmpl.path);
        std::string page_path = name;
        std::string directory = site_folder;
        if (!folder.empty()) {
            folder = replace_all(folder, "@article", identifier);
            page_path = fsutil::join(folder, name);
            directory = fsutil::join(site_folder, folder);
        }
        std::optional<std::string> page = fill_article_page(tmpl.text, article_doc, files, folder);
        if (!page)
            return fsutil::file_failure("Could not write the file", fsutil::join(directory, name),
                                        fsutil::page_size_reason);
        if (fsutil::result written = fsutil::write_page(earlier, directory, name, *page)) return written;
        page_paths.push_back(page_path);
    }
    return std::nullopt;
}

}  // namespace folvane::templates
