/*
 * Reads a path's kind, size and modification time into a stamp, and gives an existing file a
 * second path, by a hard link first and by a copy when linking fails.
 */
#include "fsutil/file_stamp.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "fsutil/folder_calls.h"
#include "fsutil/platform.h"

namespace folvane::fsutil {

namespace fs = std::filesystem;

int stamp_of(const std::string& path, file_stamp& stamp) {
    stamp = {};
    file_facts facts;
    if (int error = examine_file(path, facts)) return error;
    stamp.regular = facts.regular;
    stamp.size = facts.size;
    stamp.modified = facts.modified;
    return 0;
}

int keep_as(const std::string& from, const std::string& to) {
    int error = link_file(from, to);
    // Linking does not replace an existing name, so what is there goes first and the link is tried
    // once more.
    if (error == EEXIST) {
        std::error_code removed;
        fs::remove(native_path(to), removed);
        if (removed) return error_number_of(removed);
        error = link_file(from, to);
    }
    if (error == 0) return 0;
    // File systems without hard links (FAT, some network shares), or another device.
    bool failed_writing = false;
    return copy_regular_file(from, to, failed_writing);
}

}  // namespace folvane::fsutil
