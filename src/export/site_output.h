#pragma once
// Where a site is written. In template mode each site is built in a hidden folder beside the
// earlier one and put in its place only when finished, so that a run that stops midway leaves
// the earlier export as it was; plain mode writes into the site folder itself.
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "fsutil/files.h"
#include "fsutil/leftovers.h"
#include "fsutil/temp_file.h"
#include "templates/layout.h"

namespace folvane::exporting {

struct site_output {
    std::string folder;           // the site folder: every printed path names it
    std::string build;            // where this run writes the site's files
    fsutil::temp_folder hidden;   // template mode: the folder being built, removed unless put in place
    fsutil::earlier_site earlier;  // template mode: where pages of the earlier site are found
    // Template mode, relative to the site folder: what was written as pages (article pages and
    // tables of contents) and as downloads, to count those that stayed unchanged. Only digests of
    // the paths are kept: a site may hold tens of thousands, and the counts go to the summary only.
    std::unordered_set<std::size_t> pages;
    std::unordered_set<std::size_t> downloads;
};

// The digest under which a path relative to the site folder is noted.
std::size_t noted_path(const std::string& relative_path);

// Template mode: refuses as before a site folder that overlaps the template folder or that this
// exporter did not create, then builds the new site in a hidden folder of the output folder,
// marked and holding a copy of the template. Plain mode: the site folder itself, created when
// missing, without what killed runs left in it. The earlier site folder is not touched. An output
// folder that did not exist yet is claimed for the run as soon as it does.
fsutil::result begin_site(const templates::template_scan& scan, const std::string& output_folder,
                          const std::string& site_folder, fsutil::output_claim& claim, site_output& site);

// Template mode: the finished site takes the earlier one's place (unchanged files stay the same
// files) and the counts of pages and downloads that stayed unchanged grow. Plain mode: nothing.
fsutil::result finish_site(site_output& site, long& unchanged_pages, long& unchanged_files);

// The failure as printed: a path in the hidden folder is shown in the site folder.
fsutil::failure shown_failure(const site_output& site, fsutil::failure reason);

}  // namespace folvane::exporting
