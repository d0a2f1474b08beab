#pragma once
// The template folder: its scan at start-up, the site copies, per-article folders and clean-up.
#include <string>
#include <vector>

#include "fsutil/result.h"

namespace folvane::templates {

struct template_file {
    std::string path;  // as found: the template folder as typed, joined with the relative path
    std::string text;  // UTF-8, line breaks normalised to "\n"
};

// A table-of-contents template cut into its fragments once at start-up.
struct toc_template {
    std::string path;
    std::string extension;  // from the last "." of the file name, e.g. ".html"
    std::string manual_head;
    std::string chapter_head;
    std::string article_entry;
    std::string chapter_tail;
    std::string manual_tail;
    std::string trailing;
    bool markdown_links = false;  // a placeholder with the markdown filter: links by the shortest path
};

struct template_scan {
    bool template_specified = false;
    std::string template_folder;  // as typed
    bool is_article_folder = false;
    std::string at_article_folder;
    bool is_image_folder = false;
    std::string at_images_folder;
    bool is_attach_folder = false;
    std::string at_attach_folder;
    std::vector<template_file> article_files;
    bool is_manual_files = false;
    std::vector<toc_template> manual_files;
};

// The name of the empty file that marks a site folder as this exporter's own.
inline constexpr const char* site_marker_name = ".folvane-export";

// Examines the template folder (empty: none), adding its report lines to `lines` in order; a
// failure ends the scan after the lines so far. Also refuses an output folder that equals or lies
// inside the template folder.
fsutil::result scan_template(const std::string& template_folder, const std::string& output_folder,
                             template_scan& scan, std::vector<std::string>& lines);

// Template mode, before anything of the site is built: refuses a site folder that overlaps the
// template folder, and anything at its path but a folder holding this exporter's marker (the
// default output folder is the home folder, where a site name could match a folder of the user's).
fsutil::result check_site_folder(const template_scan& scan, const std::string& site_folder);

// Fills a new, empty folder with the marker and a copy of the template. The marker comes first,
// so that the folder is this exporter's own from its creation.
fsutil::result fill_site_folder(const template_scan& scan, const std::string& folder);

// Plain mode: creates the site folder (keeping what it holds); a folder it creates gets the marker.
fsutil::result make_plain_site_folder(const std::string& site_folder);

// Replaces site_folder/<relative folder of the @article folder>/<identifier> by a copy of the
// template's @article folder, which becomes `folder`.
fsutil::result set_up_article_folder(const template_scan& scan, const std::string& site_folder,
                                     const std::string& identifier, std::string& folder);

// Removes the markers and templates from the site folder; false when something could not be
// deleted (the remaining steps are then skipped).
bool clean_up_site(const std::string& site_folder);

}  // namespace folvane::templates
