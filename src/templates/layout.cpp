#include "templates/layout.h"

#include <array>
#include <string_view>

#include "fsutil/files.h"
#include "fsutil/paths.h"
#include "fsutil/result.h"
#include "fsutil/search.h"
#include "templates/markdown.h"
#include "templates/placeholder_filters.h"
#include "templates/toc.h"

namespace folvane::templates {

namespace {

constexpr const char* article_folder_word = "@article";
constexpr std::string_view image_marker = "@images";
constexpr std::string_view attach_marker = "@attachments";
constexpr std::string_view article_files = "@article.*";
constexpr std::string_view toc_files = "@toc.*";
const std::string image_folder_indicator(image_marker);
const std::string attach_folder_indicator(attach_marker);
const std::string article_file_indicator(article_files);
const std::string manual_file_indicator(toc_files);

// The template's own files, which the clean-up deletes from the finished site, in its order.
constexpr std::array<std::string_view, 4> clean_up_patterns = {article_files, toc_files, image_marker, attach_marker};

bool deleted_by_clean_up(const std::string& file_name) {
    bool fold_case = fsutil::platform_rules == fsutil::path_rules::windows;
    for (std::string_view pattern : clean_up_patterns)
        if (fsutil::wildcard_match(pattern, file_name, fold_case)) return true;
    return false;
}

// Where a marker file sits, relative to the template folder ("" for the template folder itself).
std::string marker_folder(const std::string& marker_path, const std::string& template_folder) {
    return fsutil::find_at_file_path(fsutil::split_last(marker_path).first, template_folder);
}

// The image and attachment markers: at most one each; its folder receives the downloads.
fsutil::result scan_marker_file(const std::string& marker, const std::string& template_folder, bool& found,
                                std::string& marker_folder_path, std::vector<std::string>& lines) {
    std::vector<std::string> markers = fsutil::find_file(marker, template_folder);
    if (markers.empty()) {
        lines.push_back("Info: No " + marker + " file found.");
    } else if (markers.size() == 1) {
        found = true;
        marker_folder_path = marker_folder(markers.front(), template_folder);
        lines.push_back("Info: Template folder has " + marker + " file. " + marker_folder_path);
    } else {
        return fsutil::failure{1, "Error: More than one " + marker + " file found."};
    }
    return std::nullopt;
}

}  // namespace

fsutil::result scan_template(const std::string& folder, const std::string& output_folder, template_scan& scan,
                             std::vector<std::string>& lines) {
    scan = template_scan{};
    if (folder.empty()) {
        lines.push_back("Warn: Template folder not specified.  Will output HTML files only.");
        return std::nullopt;
    }
    scan.template_specified = true;
    scan.template_folder = folder;

    fsutil::entry_look there = fsutil::look_through(folder);
    if (there.error != 0) return fsutil::failure{1, "Error: Could not read the template file: " + folder};
    if (there.kind == fsutil::entry_kind::nothing)
        return fsutil::failure{1, "Error: Template folder not found. Try 'run -h' if you need help."};

    std::vector<std::string> article_folders = fsutil::find_dirs(article_folder_word, folder);
    if (article_folders.empty()) {
        lines.push_back("Info: No @article folder found.");
    } else if (article_folders.size() == 1) {
        scan.is_article_folder = true;
        scan.at_article_folder = article_folders.front();
        lines.push_back("Info: Template folder has @article folder. " + scan.at_article_folder);
    } else {
        return fsutil::failure{1, "Error: More than one @article folder found."};
    }

    if (fsutil::result failed =
            scan_marker_file(image_folder_indicator, folder, scan.is_image_folder, scan.at_images_folder, lines))
        return failed;
    if (fsutil::result failed =
            scan_marker_file(attach_folder_indicator, folder, scan.is_attach_folder, scan.at_attach_folder, lines))
        return failed;

    std::vector<std::string> article_templates = fsutil::find_file(article_file_indicator, folder);
    if (article_templates.empty()) return fsutil::failure{1, "Error: No @article file found."};
    lines.push_back("Info: @article file(s) found.");
    for (const std::string& path : article_templates) {
        template_file file{path, ""};
        if (fsutil::result failed = fsutil::read_template_file(path, file.text)) return failed;
        // A build without the HTML5 parser says so before anything is fetched.
        if (!markdown_available && holds_markdown_filter(file.text, {"html"}))
            return fsutil::failure{1, "Error: This build cannot convert HTML to Markdown: " + path};
        scan.article_files.push_back(std::move(file));
    }

    std::vector<std::string> toc_templates = fsutil::find_file(manual_file_indicator, folder);
    if (toc_templates.empty()) {
        lines.push_back("Warn: No @toc file found.");
    } else {
        lines.push_back("Info: @toc file(s) found.");
        scan.is_manual_files = true;
        for (const std::string& path : toc_templates) {
            std::string text;
            if (fsutil::result failed = fsutil::read_template_file(path, text)) return failed;
            scan.manual_files.push_back(cut_toc_template(path, text));
        }
    }

    // Site folders are replaced wholesale; inside the template they would destroy it.
    if (fsutil::is_same_or_inside(output_folder, folder))
        return fsutil::failure{1, "Error: The site folder and the template folder overlap: " + output_folder};
    return std::nullopt;
}

fsutil::result check_site_folder(const template_scan& scan, const std::string& site_folder) {
    if (fsutil::is_same_or_inside(site_folder, scan.template_folder) ||
        fsutil::is_same_or_inside(scan.template_folder, site_folder))
        return fsutil::failure{1, "Error: The site folder and the template folder overlap: " + site_folder};

    // It must be a real folder (not a link) holding our marker as a regular file.
    fsutil::entry_look there = fsutil::look_at(site_folder);
    if (there.error != 0)
        return fsutil::file_failure("Could not create the folder", site_folder, fsutil::reason_of(there.error));
    if (there.kind == fsutil::entry_kind::nothing) return std::nullopt;
    fsutil::entry_look marker = there.kind == fsutil::entry_kind::folder
                                    ? fsutil::look_at(fsutil::join(site_folder, site_marker_name))
                                    : fsutil::entry_look{};
    if (marker.error != 0) return fsutil::file_failure("Could not delete", site_folder, fsutil::reason_of(marker.error));
    if (marker.kind != fsutil::entry_kind::file)
        return fsutil::failure{1, "Error: Not replacing a folder that this exporter did not create: " + site_folder};
    return std::nullopt;
}

fsutil::result fill_site_folder(const template_scan& scan, const std::string& folder) {
    if (fsutil::result marked = fsutil::write_file(folder, site_marker_name, "")) return marked;
    if (fsutil::result copied = fsutil::copy_into(scan.template_folder, folder)) return copied;
    // Written again: the template may hold a file of that name.
    return fsutil::write_file(folder, site_marker_name, "");
}

fsutil::result make_plain_site_folder(const std::string& site_folder) {
    fsutil::entry_look there = fsutil::look_at(site_folder);
    if (there.error != 0)
        return fsutil::file_failure("Could not create the folder", site_folder, fsutil::reason_of(there.error));
    if (there.kind != fsutil::entry_kind::nothing) return std::nullopt;
    if (fsutil::result made = fsutil::make_dir(site_folder)) return made;
    return fsutil::write_file(site_folder, site_marker_name, "");
}

fsutil::result set_up_article_folder(const template_scan& scan, const std::string& site_folder,
                                     const std::string& identifier, std::string& folder) {
    std::string holder = fsutil::find_relative_path(scan.at_article_folder, scan.template_folder);
    folder = holder.empty() ? site_folder : fsutil::join(site_folder, holder);
    folder = fsutil::join(folder, identifier);
    // Its template files would only be deleted again by the clean-up; the pages come from the scan.
    return fsutil::copy_and_overwrite(scan.at_article_folder, folder, deleted_by_clean_up);
}

bool clean_up_site(const std::string& site_folder) {
    // One walk finds what the five steps delete, in their order. That equals searching when each
    // step begins: the first four delete only files, and no file matches two of their patterns,
    // so no step removes anything that a later search would list. A site can hold thousands of
    // article folders, and the tree is read once instead of five times.
    fsutil::marker_search found =
        fsutil::find_markers({clean_up_patterns.begin(), clean_up_patterns.end()}, article_folder_word, site_folder);
    for (const std::vector<std::string>& step : found.files)
        for (const std::string& path : step)
            if (!fsutil::try_remove_file(path)) return false;
    for (const std::string& path : found.dirs)
        if (!fsutil::try_remove_tree(path)) return false;
    return true;
}

}  // namespace folvane::templates
