#include "fsutil/file_stamp.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "fsutil/platform.h"

namespace folvane::fsutil {

namespace fs = std::filesystem;

int stamp_of(const std::string& path, file_stamp& stamp) {
    stamp = {};
    std::error_code error;
    fs::path native = native_path(path);
    fs::file_status status = fs::symlink_status(native, error);
    if (error) return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory
                          ? 0
                          : error_number_of(error);
    if (!fs::is_regular_file(status)) return 0;
    std::uintmax_t size = fs::file_size(native, error);
    if (error) return error_number_of(error);
    fs::file_time_type modified = fs::last_write_time(native, error);
    if (error) return error_number_of(error);
    stamp.regular = true;
    stamp.size = size;
    stamp.modified = static_cast<std::int64_t>(modified.time_since_epoch().count());
    return 0;
}

int keep_as(const std::string& from, const std::string& to) {
    std::error_code error;
    fs::path target = native_path(to);
    fs::remove(target, error);
    if (error) return error_number_of(error);
    fs::create_hard_link(native_path(from), target, error);
    if (!error) return 0;
    // File systems without hard links (FAT, some network shares), or another device.
    bool failed_writing = false;
    return copy_regular_file(from, to, failed_writing);
}

}  // namespace folvane::fsutil
