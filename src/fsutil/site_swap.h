#pragma once
// Putting a site that was built aside in the place of the earlier one, so that a sync tool or a
// backup sees only what changed, and a run that stops midway never leaves half a site.
#include <functional>
#include <string>

#include "fsutil/files.h"
#include "fsutil/temp_file.h"

namespace folvane::fsutil {

// The finished tree in `built` (a hidden folder beside `target`) takes the place of `target`. A
// file of the new tree whose bytes and permission bits equal those of the regular file at the same
// relative path in `target` stays the earlier file (same file, same modification time), and its
// relative path is given to `kept`; everything else comes from the new tree, and what the new tree
// lacks is gone. Until the swap itself, `target` is not touched: a failure before it leaves
// `target` as it was. `built` owns the earlier tree afterwards, and removes it.
using kept_file = std::function<void(const std::string& relative_path)>;
result put_site_in_place(temp_folder& built, const std::string& target, const kept_file& kept);

}  // namespace folvane::fsutil
