#pragma once
// A file descriptor with one owner, closed when the owner goes (as a C runtime descriptor on
// Windows, where the file calls give those out too).
#include <utility>

namespace folvane::fsutil {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }

    // Closes now: 0, or the error number of the close (a late write error shows here on some
    // file systems, so a file being completed checks it).
    int close();

private:
    int fd_ = -1;
};

}  // namespace folvane::fsutil
