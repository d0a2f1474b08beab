#pragma once
// What unit tests need that POSIX systems and Windows do differently: scratch folders, the
// environment, and the mark for cases that only POSIX systems have.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "fsutil/platform.h"

namespace folvane::testing_support {

// A new empty folder for one test, as UTF-8 text: below /tmp on POSIX systems, below the user's
// temporary folder on Windows.
inline std::string make_scratch_folder(const std::string& prefix) {
#ifdef _WIN32
    std::filesystem::path base = std::filesystem::temp_directory_path();
#else
    std::filesystem::path base = "/tmp";
#endif
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path folder = base / (prefix + "-" + std::to_string(random() % 1000000000u));
        std::error_code error;
        if (std::filesystem::create_directory(folder, error)) return fsutil::utf8_path(folder);
    }
    throw std::runtime_error("cannot make a scratch folder in " + fsutil::utf8_path(base));
}

// The separator that the program puts between path components.
#ifdef _WIN32
inline const std::string path_separator = "\\";
#else
inline const std::string path_separator = "/";
#endif

// A relative path ("a/b/c") with the separator that the program joins paths with.
inline std::string with_separators(std::string relative) {
    for (char& c : relative)
        if (c == '/') c = path_separator[0];
    return relative;
}

// `relative` ("a/b/c") below `root`, joined as the program joins paths.
inline std::string path_below(const std::string& root, const std::string& relative) {
    return root + path_separator + with_separators(relative);
}

// Sets an environment variable, or removes it when `value` is null.
inline void set_environment(const char* name, const char* value) {
#ifdef _WIN32
    // Through the wide environment, which the program reads, and in UTF-8 rather than the ANSI
    // code page; an empty value removes the variable.
    _wputenv_s(fsutil::native_path(name).c_str(), fsutil::native_path(value ? value : "").c_str());
#else
    if (value) setenv(name, value, 1);
    else unsetenv(name);
#endif
}

}  // namespace folvane::testing_support

// Ends a case that only applies to POSIX systems when it runs on Windows, with the reason.
#ifdef _WIN32
#define SKIP_UNLESS_POSIX(reason) GTEST_SKIP() << "POSIX only: " << (reason)
#else
#define SKIP_UNLESS_POSIX(reason) static_cast<void>(0)
#endif
