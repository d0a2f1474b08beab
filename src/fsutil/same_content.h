#pragma once
// Whether a file already holds given bytes, so that an unchanged file is left as it is (same
// file, same modification time) instead of being written again.
#include <string>
#include <string_view>

namespace folvane::fsutil {

// True when `path` is a regular file (not a link) holding exactly `bytes`. Anything that cannot
// be read counts as different: the caller then writes, and reports a failure of its own.
bool file_holds(const std::string& path, std::string_view bytes);

// True when both paths are regular files (not links) with the same bytes.
bool files_match(const std::string& first, const std::string& second);

}  // namespace folvane::fsutil
