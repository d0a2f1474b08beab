/*
 * Makes temporary files and folders under random names, then renames a finished file over its
 * target or deletes what was not finished. create_fresh registers each candidate path for removal
 * on a signal before creating it, and the path, descriptor and cleanup entry are then moved and
 * cleared together. Writing, closing and committing a file first go through make_now, which makes
 * a file that create_later only noted.
 */
#include "fsutil/temp_file.h"

#include <cerrno>
#include <random>
#include <utility>

#include "fsutil/paths.h"
#include "fsutil/platform.h"

namespace folvane::fsutil {

namespace {

std::string random_suffix() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device source;
    std::string suffix;
    // The - 1 leaves out the terminating zero, so the index runs over the 62 letters and digits: a
    // draw of 130 gives 130 % 62 = 6, which is 'g'.
    for (int i = 0; i < 8; ++i) suffix += letters[source() % (sizeof letters - 1)];
    return suffix;
}

// Tries fresh names until one is free; `make` creates the path and returns 0 or the error number.
template <typename Make>
int create_fresh(const std::string& directory, std::string_view prefix, cleanup_kind kind, std::string& path,
                 signal_cleanup_entry& cleanup, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = join(directory, std::string(prefix) + random_suffix());
        // Known before the path exists, so that an interruption in between leaves nothing.
        if (int error = register_for_signal_cleanup(candidate, kind, cleanup)) return error;
        int error = make(candidate);
        if (error == 0) {
            path = std::move(candidate);
            return 0;
        }
        // With EEXIST the name belongs to something else, which a signal must not remove, so the
        // entry goes before the next name is tried.
        cleanup.release();
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

}  // namespace

// The other object is emptied by exchange because a moved-from string has an unspecified value: a
// path left there would let its destructor delete the file now owned here.
temp_file::temp_file(temp_file&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      cleanup_(std::move(other.cleanup_)),
      size_(std::exchange(other.size_, 0)),
      later_directory_(std::exchange(other.later_directory_, {})),
      later_prefix_(std::exchange(other.later_prefix_, {})) {}

temp_file& temp_file::operator=(temp_file&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
        cleanup_ = std::move(other.cleanup_);
        size_ = std::exchange(other.size_, 0);
        later_directory_ = std::exchange(other.later_directory_, {});
        later_prefix_ = std::exchange(other.later_prefix_, {});
    }
    return *this;
}

void temp_file::create_later(const std::string& directory, std::string_view prefix) {
    discard();
    later_directory_ = directory;
    later_prefix_ = prefix;
}

int temp_file::make_now() {
    if (later_prefix_.empty()) return 0;
    // Taken out first because create calls discard, which clears both members. It also means that
    // a failed creation is not tried again by a further write.
    std::string directory = std::exchange(later_directory_, {});
    std::string prefix = std::exchange(later_prefix_, {});
    return create(directory, prefix);
}

int temp_file::close() {
    if (int error = make_now()) return error;
    return fd_.close();
}

int temp_file::create(const std::string& directory, std::string_view prefix) {
    discard();
    return create_fresh(directory, prefix, cleanup_kind::file, path_, cleanup_, [&](const std::string& candidate) {
        int error = 0;
        fd_ = create_new_file(candidate, error);
        return error;
    });
}

int temp_file::write(const char* data, std::size_t size) {
    if (int error = make_now()) return error;
    if (!fd_) return EBADF;
    int error = write_descriptor(fd_.get(), data, size);
    // A failed write may have put some bytes into the file, but they are not counted.
    if (error == 0) size_ += size;
    return error;
}

int temp_file::commit(const std::string& target) {
    if (int error = make_now()) {
        discard();
        return error;
    }
    // Closing comes before the rename so that a write error reported late stops the target from
    // being replaced; after an earlier close() this returns 0.
    int error = fd_.close();
    if (error == 0) error = replace_file(path_, target);
    if (error == EXDEV) {
        // Kept aside on another file system: copy it beside the target, then rename that.
        temp_file beside;
        error = beside.create(split_last(target).first, ".folvane-download-");
        if (error == 0) error = copy_file_contents(path_, beside.fd_.get());
        if (error == 0) error = beside.commit(target);
        discard();
        return error;
    }
    if (error != 0) {
        discard();
        return error;
    }
    // The temporary name is gone after the rename; clearing the path keeps the destructor from
    // removing anything.
    cleanup_.release();
    path_.clear();
    size_ = 0;
    return 0;
}

void temp_file::discard() {
    later_directory_.clear();
    later_prefix_.clear();
    // Closed first, since Windows does not ordinarily delete an open file; the entry is released
    // only after the removal, so a signal in between still finds the path.
    fd_.close();
    if (!path_.empty()) remove_file_now(path_.c_str());
    cleanup_.release();
    path_.clear();
    size_ = 0;
}

temp_folder::temp_folder(temp_folder&& other) noexcept
    : path_(std::exchange(other.path_, {})), cleanup_(std::move(other.cleanup_)), kind_(other.kind_) {}

temp_folder& temp_folder::operator=(temp_folder&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, {});
        cleanup_ = std::move(other.cleanup_);
        kind_ = other.kind_;
    }
    return *this;
}

int temp_folder::create(const std::string& directory, std::string_view prefix) {
    discard();
    kind_ = cleanup_kind::folder;
    return create_fresh(directory, prefix, kind_, path_, cleanup_, create_private_folder);
}

int temp_folder::create_tree(const std::string& directory, std::string_view prefix) {
    discard();
    // The kind is kept because retarget registers the new path with it.
    kind_ = cleanup_kind::tree;
    return create_fresh(directory, prefix, kind_, path_, cleanup_, create_private_folder);
}

void temp_folder::discard() {
    if (!path_.empty()) remove_tree_now(path_);
    cleanup_.release();
    path_.clear();
}

void temp_folder::release() {
    cleanup_.release();
    path_.clear();
}

void temp_folder::retarget(const std::string& path) {
    cleanup_.release();
    path_ = path;
    // A path too long to register is left to the next run's removal of leftovers.
    register_for_signal_cleanup(path_, kind_, cleanup_);
}

}  // namespace folvane::fsutil
