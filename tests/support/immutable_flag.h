#pragma once
// Makes a file or folder unchangeable for a while, to provoke failed writes and clean-ups in tests.
#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <string>

namespace folvane::testing_support {

// Sets or clears the immutable attribute of a file or folder; false when the file system or the user
// cannot.
inline bool set_immutable(const std::string& path, bool on) {
#ifdef _WIN32
    // Windows has no such attribute.
    (void)path;
    (void)on;
    return false;
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
#endif
}

}  // namespace folvane::testing_support
