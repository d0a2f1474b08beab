#include "fsutil/platform.h"

namespace folvane::fsutil {

namespace fs = std::filesystem;

// The same on every platform once the path is a native one.

int folder_names(const std::string& folder, std::vector<std::string>& names) {
    std::error_code ec;
    fs::directory_iterator it(native_path(folder), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(utf8_path(it->path().filename()));
    return error_number_of(ec);
}

int make_folders(const std::string& path) {
    std::error_code ec;
    fs::create_directories(native_path(path), ec);
    return error_number_of(ec);
}

int remove_path_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(native_path(path), ec);
    return error_number_of(ec);
}

void remove_tree_now(const std::string& path) { remove_path_tree(path); }

}  // namespace folvane::fsutil
