#pragma once
// What tells a file placed earlier from the same file changed since: its size and modification
// time, as the file system keeps them; and keeping such a file in a new tree without copying it.
#include <cstdint>
#include <string>

namespace folvane::fsutil {

struct file_stamp {
    bool regular = false;       // a regular file is there (a final link is not followed)
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the file clock's ticks (nanoseconds where the system keeps them)
};

// 0, or the error number when the path cannot be examined; nothing there is no error.
int stamp_of(const std::string& path, file_stamp& stamp);

// Puts the regular file `from` at `to` as well (what is at `to` is replaced): a second name for the
// same file where the file system allows it, else a copy with the same bytes, permission bits and
// modification time. 0, or the error number.
int keep_as(const std::string& from, const std::string& to);

}  // namespace folvane::fsutil
