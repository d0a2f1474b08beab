#pragma once
// What a killed run leaves behind (folders of files fetched ahead, sites half built, temporary
// files) is removed by the next run that writes to the folder, but never while the run that made
// it is still going: each run holds a locked file in the output folder for as long as it runs.
#include <string>

#include "fsutil/temp_file.h"

namespace folvane::fsutil {

struct output_claim {
    temp_file lock;      // ".folvane-run-" + random characters, locked while this run goes on
    bool alone = false;  // no other export was running in the output folder when it was claimed
};

// Takes the claim when the output folder exists (else nothing happens: call again once it does).
// When no other export is running there, removes the leftovers of killed runs at its top. Never
// stops the run: a folder that cannot be claimed is simply not cleaned.
void claim_output_folder(const std::string& output_folder, output_claim& claim);

// Whether the claim has been taken.
bool claimed(const output_claim& claim);

// Removes the temporary files that a killed run left directly in `folder` (not below), when the
// claim found this run alone.
void remove_leftover_files(const output_claim& claim, const std::string& folder);

}  // namespace folvane::fsutil
