#pragma once
// Files and folders that exist only while something is being written: created under a fresh
// hidden name, put in place by a rename when complete, and removed otherwise, also when the run
// is interrupted by a signal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace folvane::fsutil {

struct temp_file {
    std::string path;  // empty when there is no file
    int fd = -1;
    int cleanup_slot = -1;
    std::uint64_t size = 0;  // bytes written so far

    temp_file() = default;
    temp_file(temp_file&& other) noexcept;
    temp_file& operator=(temp_file&& other) noexcept;
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file();  // removes the file unless it was committed
};

// Creates an empty file named `prefix` + random characters in `directory`, with the permissions
// an ordinary new file gets. Returns 0, or the error number (EMFILE when the table of what a
// signal removes is full).
int create_temp_file(const std::string& directory, std::string_view prefix, temp_file& out);

// Appends the bytes. Returns 0, or the error number (a full disk is ENOSPC).
int write_temp_file(temp_file& file, const char* data, std::size_t size);

// Closes the file once complete, so that it holds no descriptor while it waits; it stays on disk
// until committed or discarded. Returns 0, or the error number.
int close_temp_file(temp_file& file);

// Closes the file and renames it over `target` (replacing what is there). When the two lie on
// different file systems, the bytes are copied to a temporary file beside the target first.
// Returns 0, or the error number; the temporary file is gone either way.
int commit_temp_file(temp_file& file, const std::string& target);

// Closes and removes the file now.
void discard_temp_file(temp_file& file);

// A folder for files kept aside until they are needed, removed with what it holds.
struct temp_folder {
    std::string path;  // empty when there is no folder
    int cleanup_slot = -1;
    bool whole_tree = false;  // a signal removes it with everything inside, not only when empty

    temp_folder() = default;
    temp_folder(temp_folder&& other) noexcept;
    temp_folder& operator=(temp_folder&& other) noexcept;
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
    ~temp_folder();
};

// Creates `prefix` + random characters in `directory`. Returns 0, or the error number.
int create_temp_folder(const std::string& directory, std::string_view prefix, temp_folder& out);

// Creates `prefix` + random characters in `directory` for a tree that is built there and then put
// in place as a whole: a signal removes it with everything in it. Returns 0, or the error number.
int create_temp_tree(const std::string& directory, std::string_view prefix, temp_folder& out);

// Removes the folder (and whatever is still in it) now.
void discard_temp_folder(temp_folder& folder);

// Lets go of the folder without removing it (it has been put in place under another name).
void release_temp_folder(temp_folder& folder);

// Makes `path` the folder that `folder` owns instead of its own (which has been moved away).
void retarget_temp_folder(temp_folder& folder, const std::string& path);

// Makes SIGINT, SIGTERM and SIGHUP (on Windows the console's interrupt) remove every temporary
// file and folder still present, then end the process as the signal would: exit status 128 + the
// signal number.
void remove_temporaries_on_interrupt();

}  // namespace folvane::fsutil
