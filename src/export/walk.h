#pragma once
// The export walk: sites, manuals, chapters, articles.
#include "cli/options.h"
#include "templates/layout.h"

namespace folvane::exporting {

// Exports everything that the filters select; returns when every site is done.
void run_walk(const cli::run_settings& settings, const templates::template_scan& scan);

}  // namespace folvane::exporting
