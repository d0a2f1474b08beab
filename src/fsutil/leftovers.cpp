/*
 * Marks an output folder as in use by locking a temporary file in it, then clears what dead runs
 * left there. Claiming locks its own file first, lists the folder, tries the lock of each other
 * run file and, when none is held, removes entries whose name and type both match a known prefix.
 * The outcome stays in the claim, where alone decides whether later calls may delete files in
 * other folders.
 */
#include "fsutil/leftovers.h"

#include <cerrno>
#include <string_view>
#include <vector>

#include "fsutil/files.h"
#include "fsutil/folder_calls.h"
#include "fsutil/paths.h"
#include "fsutil/platform.h"

namespace folvane::fsutil {

namespace {

constexpr std::string_view run_prefix = ".folvane-run-";
// Folders: what was fetched ahead, and sites being built. Files: pages and downloads being written.
constexpr std::string_view folder_prefixes[] = {".folvane-fetch-", ".folvane-site-"};
constexpr std::string_view file_prefixes[] = {".folvane-page-", ".folvane-download-"};

// The name must be longer than the prefix: the bare prefix does not match.
bool starts_with(const std::string& name, std::string_view prefix) {
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

// True when some other run is still going; the lock files of runs that are over are removed.
bool another_run_going(const std::string& folder, const std::vector<std::string>& names, const std::string& own) {
    bool going = false;
    for (const std::string& name : names) {
        if (!starts_with(name, run_prefix)) continue;
        std::string path = join(folder, name);
        if (path == own) continue;
        // ENOENT means the file has vanished since the listing, so there is nothing to wait for or
        // remove.
        int error = 0;
        bool held = held_by_a_run(path, error);
        // A lock that cannot even be looked at may be a running export's.
        if (held || (error != 0 && error != ENOENT))
            going = true;
        else if (error == 0)
            remove_one_file(path);
    }
    return going;
}

void remove_matching(const std::string& folder, const std::vector<std::string>& names, bool folders_too) {
    for (const std::string& name : names) {
        std::string path = join(folder, name);
        path_facts facts;
        // Links are not followed: one with a matching name is neither regular nor a folder, so it
        // stays.
        if (examine_path(path, false, facts) != 0 || !facts.exists) continue;
        for (std::string_view prefix : file_prefixes)
            if (starts_with(name, prefix) && facts.regular) remove_one_file(path);
        if (!folders_too) continue;
        for (std::string_view prefix : folder_prefixes)
            if (starts_with(name, prefix) && facts.folder) remove_path_tree(path);
    }
}

}  // namespace

bool claimed(const output_claim& claim) { return !claim.lock.path.empty(); }

void claim_output_folder(const std::string& output_folder, output_claim& claim) {
    if (claimed(claim)) return;
    path_facts facts;
    if (examine_path(output_folder, true, facts) != 0 || !facts.folder) return;
    // Between creating and locking, another run may take the new file for a dead run's and remove
    // it. The lock would then guard no name, so a fresh file is tried, ten times at most.
    for (int attempt = 0; attempt < 10 && !claimed(claim); ++attempt) {
        temp_file lock;
        if (create_temp_file(output_folder, run_prefix, lock) != 0) return;
        bool still_named = false;
        if (lock_open_file(lock.fd, lock.path, still_named) != 0) return;
        if (still_named) claim.lock = std::move(lock);
    }
    if (!claimed(claim)) return;

    std::vector<std::string> names;
    // If the listing fails, the claim is kept but alone stays false, so nothing is deleted.
    if (folder_names(output_folder, names) != 0) return;
    claim.alone = !another_run_going(output_folder, names, claim.lock.path);
    if (claim.alone) remove_matching(output_folder, names, true);
}

void remove_leftover_files(const output_claim& claim, const std::string& folder) {
    if (!claim.alone) return;
    std::vector<std::string> names;
    if (folder_names(folder, names) != 0) return;
    remove_matching(folder, names, false);
}

}  // namespace folvane::fsutil
