#pragma once
// System calls for putting a finished site in place and for telling the leftovers of a killed run
// from the work of a running one. Error results are error numbers (errno values), 0 for success.
#include <string>

namespace folvane::fsutil {

// Swaps two existing folders in one step, so that neither path is ever missing. ENOSYS where the
// system or the file system cannot: the caller then renames one after the other.
int exchange_folders(const std::string& first, const std::string& second);

// Renames a folder to a path where nothing exists.
int rename_folder(const std::string& from, const std::string& to);

// Gives `to` (which must not exist) the file `existing` under a second name.
int link_file(const std::string& existing, const std::string& to);

// Removes a whole tree without allocating memory, for the signal handler; errors are ignored.
void remove_tree_in_handler(const char* path);

// Locks the open file for as long as it stays open, waiting while another process holds it. Then
// tells whether `path` still names that file: another run may have found it before it was locked,
// taken it for a killed run's and removed it. Returns 0, or the error number.
int lock_open_file(int fd, const std::string& path, bool& still_named);

// Whether the file at `path` is locked by a running process; false when it could be locked here
// (its run is over). `error` is set when the path could not even be opened.
bool held_by_a_run(const std::string& path, int& error);

}  // namespace folvane::fsutil
