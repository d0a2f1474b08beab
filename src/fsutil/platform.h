#pragma once
// The few file system calls that differ between POSIX systems and Windows, each behind one small
// function (platform_posix.cpp, platform_windows.cpp; platform.cpp holds what std::filesystem
// does alike on both). Paths are UTF-8 text; error results are error numbers (errno values), 0 for
// success.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fsutil/unique_fd.h"

namespace folvane::fsutil {

// Paths as the standard library takes them: from UTF-8 text (on Windows through UTF-16, never the
// ANSI code page), and back.
std::filesystem::path native_path(const std::string& utf8);
std::string utf8_path(const std::filesystem::path& path);

// The error number that a file system error stands for.
int error_number_of(const std::error_code& error);

// What is at a path (a final link followed or not): 0, or the error number when the path cannot
// be examined. A missing path, or one below a file, is no error: `exists` is then false.
struct path_facts {
    bool exists = false;
    bool folder = false;
    bool regular = false;
    bool link = false;
    std::uint64_t device = 0;  // with `inode`, tells folders apart (0 where unknown)
    std::uint64_t inode = 0;
};
int examine_path(const std::string& path, bool follow_links, path_facts& facts);

// A regular file's facts, in one look where the system allows (one lstat on POSIX systems); a final
// link is not followed. `regular` is false for anything else and for nothing there. 0, or the
// error number when the path cannot be examined.
struct file_facts {
    bool regular = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the file clock's ticks, as std::filesystem gives them
    std::filesystem::perms permissions = std::filesystem::perms::unknown;
};
int examine_file(const std::string& path, file_facts& facts);

// Whether `path` is a regular file (not a link) holding exactly `bytes`, with the permission bits
// `permissions` unless those are unknown. What cannot be read counts as different.
bool regular_file_holds(const std::string& path, std::string_view bytes, std::filesystem::perms permissions);

// Reads a whole regular file (anything else is refused: a pipe would wait for ever).
int read_regular_file(const std::string& path, std::string& bytes);

// Copies a regular file's bytes, permission bits and modification time to a new file `to`.
// `failed_writing` tells whether the failure was on the side of `to`.
int copy_regular_file(const std::string& from, const std::string& to, bool& failed_writing);

// Creates one folder (its parent must exist).
int make_folder(const std::string& path);

// Gives `to` the permission bits and modification time of the folder `from`.
int copy_folder_attributes(const std::string& from, const std::string& to);

// The names in a folder, in the platform's listing order.
int folder_names(const std::string& folder, std::vector<std::string>& names);

// Creates a folder with all missing parents.
int make_folders(const std::string& path);

// Removes a tree (a link as a link), or a single file.
int remove_path_tree(const std::string& path);
int remove_one_file(const std::string& path);

// The encoding of text files: the locale's (UTF-8 under the C and POSIX locales); on Windows the
// ANSI code page. Named as ICU names converters ("UTF-8", "windows-1252").
std::string text_file_encoding();

// Creates a new file that must not exist yet (permissions as for any new file, after the umask);
// returns its descriptor, or none with `error` set.
unique_fd create_new_file(const std::string& path, int& error);

// Writes everything, retrying short writes.
int write_descriptor(int fd, const char* data, std::size_t size);

// What unique_fd closes with.
int close_descriptor(int fd);

// How many descriptors the process may have open at once; -1 when no limit applies.
long open_files_limit();

// Renames `from` over `to`, replacing a file that is there.
int replace_file(const std::string& from, const std::string& to);

// Appends the whole file at `from` to the open descriptor.
int copy_file_contents(const std::string& from, int to_fd);

// Creates a folder that only the user can enter.
int create_private_folder(const std::string& path);

// Removals that are safe inside a signal handler (no allocation); errors are ignored.
void remove_file_now(const char* path);
void remove_empty_folder_now(const char* path);

// Removes a tree, links as links; errors are ignored.
void remove_tree_now(const std::string& path);

}  // namespace folvane::fsutil
