#pragma once
// The few system calls that differ between POSIX systems and Windows, each behind one small
// function. Paths are UTF-8 text; error results are error numbers (errno values), 0 for success.
#include <cstddef>
#include <cstdint>
#include <string>

namespace folvane::fsutil {

// Creates a new file that must not exist yet (permissions as for any new file, after the umask);
// returns its descriptor, or -1 with `error` set.
int create_new_file(const std::string& path, int& error);

// Writes everything, retrying short writes.
int write_descriptor(int fd, const char* data, std::size_t size);

int close_descriptor(int fd);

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

// $HOME when set and not empty, else the password database entry; on Windows %USERPROFILE%.
// "" when none is known.
std::string home_folder();

// True when the descriptor (1 standard output, 2 standard error) is a terminal.
bool is_terminal(int fd);

}  // namespace folvane::fsutil
