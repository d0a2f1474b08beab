#pragma once
// The one line that ends every export on standard error: what was done, and how long it took.
#include <cstdint>
#include <string>

namespace folvane::exporting {

struct run_tally {
    long sites = 0;     // reached by the walk
    long manuals = 0;
    long articles = 0;
    long pages = 0;     // article pages and tables of contents written
    long files = 0;     // downloads put in place
    long unchanged_pages = 0;  // of `pages`, those left as they were because their bytes were the same
    long unchanged_files = 0;  // of `files`, likewise
    std::uint64_t bytes = 0;
    long failed_downloads = 0;
    long retries = 0;
    std::uint64_t received = 0;  // bytes of answer bodies, API and downloads
    double seconds = 0;
    std::string stopped_at;  // where an error stopped the run ("" when it ended normally)
};

// "Exported 2 sites, 20 manuals, 4,000 articles: 8,000 pages, 16,000 files (1.2 GiB), 7,990 pages
// and 15,900 files unchanged, 3 downloads failed, 41 retries, 4.1 MiB received, in 3 min 12 s."; after
// an error, "Stopped at <where> after 1 site, ..." instead.
std::string summary_line(const run_tally& tally);

// "1 site", "4,000 articles".
std::string count_text(long count, const std::string& singular, const std::string& plural);
// "0 bytes", "1 byte", "512 bytes", "1.5 KiB", "1.2 GiB".
std::string size_text(std::uint64_t bytes);
// "0.4 s", "12 s", "3 min 12 s", "1 h 0 min 5 s".
std::string duration_text(double seconds);

}  // namespace folvane::exporting
