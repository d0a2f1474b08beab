#include "export/site_output.h"

#include <filesystem>
#include <functional>

#include "fsutil/paths.h"
#include "fsutil/platform.h"
#include "fsutil/site_swap.h"

namespace folvane::exporting {

namespace {

constexpr const char* hidden_site_prefix = ".folvane-site-";

}  // namespace

fsutil::result begin_site(const templates::template_scan& scan, const std::string& output_folder,
                          const std::string& site_folder, fsutil::output_claim& claim, site_output& site) {
    site.folder = site_folder;
    site.build = site_folder;
    if (!scan.template_specified) {
        if (fsutil::result made = templates::make_plain_site_folder(site_folder)) return made;
        fsutil::claim_output_folder(output_folder, claim);
        for (const char* inner : {"", "images", "attachments"})
            fsutil::remove_leftover_files(claim, *inner ? fsutil::join(site_folder, inner) : site_folder);
        return std::nullopt;
    }

    if (fsutil::result refused = templates::check_site_folder(scan, site_folder)) return refused;
    // The hidden folder lies in the output folder; a failure names the site folder, as a site
    // folder that cannot be created always has.
    fsutil::entry_look there = fsutil::look_through(output_folder);
    int error = there.error;
    if (error == 0 && there.kind == fsutil::entry_kind::nothing) error = fsutil::make_folders(output_folder);
    if (error != 0) return fsutil::file_failure("Could not create the folder", site_folder, fsutil::reason_of(error));
    // Before the hidden folder exists: claiming removes what other runs left.
    fsutil::claim_output_folder(output_folder, claim);
    if ((error = site.hidden.create_tree(output_folder, hidden_site_prefix)) != 0)
        return fsutil::file_failure("Could not create the folder", site_folder, fsutil::reason_of(error));
    site.build = site.hidden.path();
    if (fsutil::result filled = templates::fill_site_folder(scan, site.build)) return shown_failure(site, *filled);
    // The marker was just made as every page is: its permission bits are those a page gets.
    fsutil::file_facts marker;
    site.earlier = {site.build, site.folder, std::filesystem::perms::unknown};
    if (fsutil::examine_file(fsutil::join(site.build, templates::site_marker_name), marker) == 0 && marker.regular)
        site.earlier.new_file_perms = marker.permissions;
    return std::nullopt;
}

fsutil::result finish_site(site_output& site, long& unchanged_pages, long& unchanged_files) {
    if (site.hidden.path().empty()) return std::nullopt;
    auto count = [&](const std::string& path) {
        std::size_t noted = noted_path(path);
        if (site.pages.count(noted) != 0)
            ++unchanged_pages;
        else if (site.downloads.count(noted) != 0)
            ++unchanged_files;
    };
    if (fsutil::result failed = fsutil::put_site_in_place(site.hidden, site.folder, count))
        return shown_failure(site, *failed);
    site.build = site.folder;
    return std::nullopt;
}

std::size_t noted_path(const std::string& relative_path) { return std::hash<std::string>{}(relative_path); }

fsutil::failure shown_failure(const site_output& site, fsutil::failure reason) {
    if (site.build == site.folder || site.build.empty()) return reason;
    // The hidden folder's name is random and long: anywhere in the line it can only be a path.
    std::string::size_type at = 0;
    while ((at = reason.line.find(site.build, at)) != std::string::npos) {
        reason.line.replace(at, site.build.size(), site.folder);
        at += site.folder.size();
    }
    return reason;
}

}  // namespace folvane::exporting
