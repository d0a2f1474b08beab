#pragma once
// Files and folders that exist only while something is being written: created under a fresh
// hidden name, put in place by a rename when complete, and removed otherwise, also when the run
// is interrupted by a signal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fsutil/signal_cleanup.h"
#include "fsutil/unique_fd.h"

namespace folvane::fsutil {

class temp_file {
public:
    temp_file() = default;
    temp_file(temp_file&& other) noexcept;
    temp_file& operator=(temp_file&& other) noexcept;
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file() { discard(); }  // removes the file unless it was committed

    // Creates an empty file named `prefix` + random characters in `directory`, with the
    // permissions an ordinary new file gets, in place of whatever this held. Returns 0, or the
    // error number.
    int create(const std::string& directory, std::string_view prefix);

    // Like create, but the file is made only by the first write, close or commit: an answer that
    // brings no body (304) then costs no file at all. An error in making it comes from that call.
    void create_later(const std::string& directory, std::string_view prefix);

    // Appends the bytes. Returns 0, or the error number (a full disk is ENOSPC).
    int write(const char* data, std::size_t size);

    // Closes the file once complete, so that it holds no descriptor while it waits; it stays on
    // disk until committed or discarded. Returns 0, or the error number.
    int close();

    // Closes the file and renames it over `target` (replacing what is there). When the two lie on
    // different file systems, the bytes are copied to a temporary file beside the target first.
    // Returns 0, or the error number; the temporary file is gone either way.
    int commit(const std::string& target);

    // Closes and removes the file now.
    void discard();

    const std::string& path() const { return path_; }  // empty when there is no file
    std::uint64_t size() const { return size_; }       // bytes written so far
    int descriptor() const { return fd_.get(); }       // the open file, -1 when there is none

private:
    int make_now();

    std::string path_;
    unique_fd fd_;
    signal_cleanup_entry cleanup_;
    std::uint64_t size_ = 0;
    std::string later_directory_;  // create_later's place and prefix, until the file is made
    std::string later_prefix_;
};

// A folder for files kept aside until they are needed, removed with what it holds.
class temp_folder {
public:
    temp_folder() = default;
    temp_folder(temp_folder&& other) noexcept;
    temp_folder& operator=(temp_folder&& other) noexcept;
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
    ~temp_folder() { discard(); }

    // Creates `prefix` + random characters in `directory`, in place of whatever this held.
    // Returns 0, or the error number.
    int create(const std::string& directory, std::string_view prefix);

    // Like create, for a tree that is built there and then put in place as a whole: a signal
    // removes it with everything in it, not only when empty.
    int create_tree(const std::string& directory, std::string_view prefix);

    // Removes the folder (and whatever is still in it) now.
    void discard();

    // Lets go of the folder without removing it (it has been put in place under another name).
    void release();

    // Owns `path` instead of its own folder (which has been moved away there).
    void retarget(const std::string& path);

    const std::string& path() const { return path_; }  // empty when there is no folder

private:
    std::string path_;
    signal_cleanup_entry cleanup_;
    cleanup_kind kind_ = cleanup_kind::folder;
};

}  // namespace folvane::fsutil
