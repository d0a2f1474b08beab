#include "templates/layout.h"

#include <filesystem>
#include <system_error>

#include "cli/report.h"
#include "fsutil/files.h"
#include "fsutil/paths.h"
#include "fsutil/search.h"
#include "templates/toc.h"

namespace folvane::templates {

namespace {

namespace fs = std::filesystem;

constexpr const char* article_folder_word = "@article";
const std::string image_folder_indicator = "@images";
const std::string attach_folder_indicator = "@attachments";
const std::string article_file_indicator = "@article.*";
const std::string manual_file_indicator = "@toc.*";

// Where a marker file sits, relative to the template folder ("" for the template folder itself).
std::string marker_folder(const std::string& marker_path, const std::string& template_folder) {
    return fsutil::find_at_file_path(fsutil::split_last(marker_path).first, template_folder);
}

// The folder must be a real folder (not a link) that holds our marker as a regular file.
bool is_own_site_folder(const std::string& site_folder) {
    std::error_code ec;
    if (fs::symlink_status(fs::path(site_folder), ec).type() != fs::file_type::directory) return false;
    fs::path marker = fs::path(fsutil::join(site_folder, site_marker_name));
    return fs::symlink_status(marker, ec).type() == fs::file_type::regular;
}

// The image and attachment markers: at most one each; its folder receives the downloads.
void scan_marker_file(const std::string& marker, const std::string& template_folder, bool& found,
                      std::string& marker_folder_path) {
    std::vector<std::string> markers = fsutil::find_file(marker, template_folder);
    if (markers.empty()) {
        cli::say("Info: No " + marker + " file found.");
    } else if (markers.size() == 1) {
        found = true;
        marker_folder_path = marker_folder(markers.front(), template_folder);
        cli::say("Info: Template folder has " + marker + " file. " + marker_folder_path);
    } else {
        cli::stop(1, "Error: More than one " + marker + " file found.");
    }
}

bool nothing_at(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(fs::path(path), ec).type() == fs::file_type::not_found;
}

}  // namespace

template_scan scan_template(const cli::run_settings& settings) {
    template_scan scan;
    const std::string& folder = settings.template_folder;
    if (folder.empty()) {
        cli::say("Warn: Template folder not specified.  Will output HTML files only.");
        return scan;
    }
    scan.template_specified = true;
    scan.template_folder = folder;

    std::error_code ec;
    if (!fs::exists(fs::path(folder), ec))
        cli::stop(1, "Error: Template folder not found. Try 'run -h' if you need help.");

    std::vector<std::string> article_folders = fsutil::find_dirs(article_folder_word, folder);
    if (article_folders.empty()) {
        cli::say("Info: No @article folder found.");
    } else if (article_folders.size() == 1) {
        scan.is_article_folder = true;
        scan.at_article_folder = article_folders.front();
        cli::say("Info: Template folder has @article folder. " + scan.at_article_folder);
    } else {
        cli::stop(1, "Error: More than one @article folder found.");
    }

    scan_marker_file(image_folder_indicator, folder, scan.is_image_folder, scan.at_images_folder);
    scan_marker_file(attach_folder_indicator, folder, scan.is_attach_folder, scan.at_attach_folder);

    std::vector<std::string> article_templates = fsutil::find_file(article_file_indicator, folder);
    if (article_templates.empty()) cli::stop(1, "Error: No @article file found.");
    cli::say("Info: @article file(s) found.");
    for (const std::string& path : article_templates)
        scan.article_files.push_back({path, fsutil::read_template_file(path)});

    std::vector<std::string> toc_templates = fsutil::find_file(manual_file_indicator, folder);
    if (toc_templates.empty()) {
        cli::say("Warn: No @toc file found.");
    } else {
        cli::say("Info: @toc file(s) found.");
        scan.is_manual_files = true;
        for (const std::string& path : toc_templates)
            scan.manual_files.push_back(cut_toc_template(path, fsutil::read_template_file(path)));
    }

    // Site folders are replaced wholesale; inside the template they would destroy it.
    if (fsutil::is_same_or_inside(settings.output_folder, folder))
        cli::stop(1, "Error: The site folder and the template folder overlap: " + settings.output_folder);
    return scan;
}

void set_up_site(const template_scan& scan, const std::string& site_folder) {
    if (fsutil::is_same_or_inside(site_folder, scan.template_folder) ||
        fsutil::is_same_or_inside(scan.template_folder, site_folder))
        cli::stop(1, "Error: The site folder and the template folder overlap: " + site_folder);
    // Only a folder that this exporter made may be deleted: the default output folder is the
    // home folder, where a site name could match a folder of the user's own.
    if (!nothing_at(site_folder) && !is_own_site_folder(site_folder))
        cli::stop(1, "Error: Not replacing a folder that this exporter did not create: " + site_folder);
    fsutil::copy_and_overwrite(scan.template_folder, site_folder);
    fsutil::write_file(site_folder, site_marker_name, "");
}

void make_plain_site_folder(const std::string& site_folder) {
    if (!nothing_at(site_folder)) return;
    fsutil::make_dir(site_folder);
    fsutil::write_file(site_folder, site_marker_name, "");
}

std::string set_up_article_folder(const template_scan& scan, const std::string& site_folder,
                                  const std::string& identifier) {
    std::string holder = fsutil::find_relative_path(scan.at_article_folder, scan.template_folder);
    std::string folder = holder.empty() ? site_folder : fsutil::join(site_folder, holder);
    folder = fsutil::join(folder, identifier);
    fsutil::copy_and_overwrite(scan.at_article_folder, folder);
    return folder;
}

void clean_up_site(const std::string& site_folder) {
    // One walk finds what the five steps delete, in their order. That equals searching when each
    // step begins: the first four delete only files, and no file matches two of their patterns,
    // so no step removes anything that a later search would list. A site can hold thousands of
    // article folders, and the tree is read once instead of five times.
    fsutil::marker_search found = fsutil::find_markers(
        {article_file_indicator, manual_file_indicator, image_folder_indicator, attach_folder_indicator},
        article_folder_word, site_folder);
    for (const std::vector<std::string>& step : found.files) {
        for (const std::string& path : step) {
            if (!fsutil::try_remove_file(path)) {
                cli::say("We had trouble deleting the copied template files.  You can ignore any extra files.");
                return;
            }
        }
    }
    for (const std::string& path : found.dirs) {
        if (!fsutil::try_remove_tree(path)) {
            cli::say("We had trouble deleting the copied template files.  You can ignore any extra files.");
            return;
        }
    }
}

}  // namespace folvane::templates
