/*
 * Formats the tally of a run as one sentence, building it from small helpers for counts, sizes and
 * durations. The helpers choose their unit by the rounded value, so that a figure does not print
 * as a full next unit.
 */
#include "export/summary.h"

#include <cmath>
#include <cstdio>

namespace folvane::exporting {

namespace {

std::string grouped(long count) {
    std::string digits = std::to_string(count < 0 ? -count : count);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Counts the digits still to come: 1234567 gets commas before the 2 and the 5. The sign is
        // added afterwards, so it does not shift the groups.
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return count < 0 ? "-" + out : out;
}

}  // namespace

std::string count_text(long count, const std::string& singular, const std::string& plural) {
    return grouped(count) + " " + (count == 1 ? singular : plural);
}

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024) return bytes == 1 ? "1 byte" : std::to_string(bytes) + " bytes";
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // From 1023.95 on, one decimal would print as 1024.0. So 1,048,550 bytes, about 1023.97 KiB,
    // become "1.0 MiB". TiB is the last unit and simply grows.
    while (value >= 1023.95 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string duration_text(double seconds) {
    // From 9.95 on, one decimal would give "10.0 s"; whole seconds take over there.
    if (seconds < 9.95) {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f s", seconds < 0 ? 0.0 : seconds);
        return text;
    }
    // Rounded before it is split, so 59.6 becomes "1 min 0 s" and not "60 s". 7384 splits into 2
    // h, 3 min and 4 s.
    auto whole = static_cast<long>(std::lround(seconds));
    if (whole < 60) return std::to_string(whole) + " s";
    long hours = whole / 3600;
    long minutes = whole % 3600 / 60;
    std::string text = std::to_string(minutes) + " min " + std::to_string(whole % 60) + " s";
    return hours > 0 ? std::to_string(hours) + " h " + text : text;
}

std::string summary_line(const run_tally& tally) {
    std::string done = count_text(tally.sites, "site", "sites") + ", " +
                       count_text(tally.manuals, "manual", "manuals") + ", " +
                       count_text(tally.articles, "article", "articles") + ": " +
                       count_text(tally.pages, "page", "pages") + ", " + count_text(tally.files, "file", "files") +
                       " (" + size_text(tally.bytes) + "), " +
                       count_text(tally.unchanged_pages, "page", "pages") + " and " +
                       count_text(tally.unchanged_files, "file", "files") + " unchanged, " +
                       count_text(tally.failed_downloads, "download", "downloads") + " failed, " +
                       count_text(tally.retries, "retry", "retries") + ", " + size_text(tally.received) +
                       " received, in " + duration_text(tally.seconds) + ".";
    // An empty stopped_at alone decides between the two openings; the counts read the same after
    // either.
    if (tally.stopped_at.empty()) return "Exported " + done;
    return "Stopped at " + tally.stopped_at + " after " + done;
}

}  // namespace folvane::exporting
