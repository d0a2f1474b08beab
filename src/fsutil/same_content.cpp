/*
 * Compares a file with bytes in memory or with a second file. The two-file comparison first rules
 * out pairs by type and size, then reads both in step through fixed buffers, so large files are
 * not held in memory whole.
 */
#include "fsutil/same_content.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "fsutil/platform.h"

namespace folvane::fsutil {

namespace {

constexpr std::size_t chunk_size = 64 * 1024;

// The size of a regular file, or -1 for anything else (links are not followed).
long long regular_size(const std::string& path) {
    file_facts facts;
    if (examine_file(path, facts) != 0 || !facts.regular) return -1;
    return static_cast<long long>(facts.size);
}

}  // namespace

bool file_holds(const std::string& path, std::string_view bytes) {
    return regular_file_holds(path, bytes, std::filesystem::perms::unknown);
}

bool files_match(const std::string& first, const std::string& second) {
    long long size = regular_size(first);
    // Two missing files would both give -1 and look equal, so a negative size is refused before
    // the sizes are compared.
    if (size < 0 || size != regular_size(second)) return false;
    std::ifstream a(native_path(first), std::ios::binary);
    std::ifstream b(native_path(second), std::ios::binary);
    if (!a || !b) return false;
    std::vector<char> left(chunk_size);
    std::vector<char> right(chunk_size);
    for (;;) {
        a.read(left.data(), chunk_size);
        b.read(right.data(), chunk_size);
        std::streamsize got = a.gcount();
        if (got != b.gcount()) return false;
        // A read error also yields zero bytes, so only the end of both files proves a match.
        if (got == 0) return a.eof() && b.eof();
        if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(got)) != 0) return false;
    }
}

}  // namespace folvane::fsutil
