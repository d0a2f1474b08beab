#pragma once
// The export walk: sites, manuals, chapters, articles.
#include "export/settings.h"
#include "templates/layout.h"

namespace folvane::exporting {

// Exports everything that the filters select, keeping up to `jobs` requests in flight; returns
// when every site is done. An error prints its line and throws run_stop (export/console.h).
// Either way one summary line goes to standard error.
void run_walk(const run_settings& settings, const templates::template_scan& scan, int jobs);

}  // namespace folvane::exporting
