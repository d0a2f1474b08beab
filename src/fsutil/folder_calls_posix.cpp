/*
 * Renames, links, locks and removes paths through direct POSIX calls. On Linux the tree removal
 * works down through folder descriptors with plain system calls and stack buffers. The flock
 * functions tell live runs from dead ones: the kernel drops a lock when its process ends, so a
 * held lock means a live holder.
 */
#include "fsutil/folder_calls.h"

#include <cerrno>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace folvane::fsutil {

namespace {

#ifdef __linux__
// One level of the tree at a time, reading the listing into a buffer on the stack: a signal
// handler may not ask for memory. Depth is bounded so that the stack is too.
constexpr int deepest = 200;

struct linux_dirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Leaves folder_fd open for the caller to close. Entries that cannot be removed are passed over,
// and a buffer in which nothing was removed does not restart the listing, so the loop ends.
void empty_folder_at(int folder_fd, int depth) {
    char buffer[2048];
    for (;;) {
        long got = syscall(SYS_getdents64, folder_fd, buffer, sizeof buffer);
        if (got <= 0) return;
        bool removed_any = false;
        for (long offset = 0; offset < got;) {
            auto* entry = reinterpret_cast<linux_dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            // Without flags unlinkat removes files and links but refuses folders, so a failure
            // here leads on to the folder attempt.
            if (unlinkat(folder_fd, name, 0) == 0) {
                removed_any = true;
                continue;
            }
            if (depth >= deepest) continue;
            // O_NOFOLLOW makes the open fail on a link, so the removal never leaves this tree.
            int child = openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            empty_folder_at(child, depth + 1);
            close(child);
            if (unlinkat(folder_fd, name, AT_REMOVEDIR) == 0) removed_any = true;
        }
        // Removing entries while listing may skip some: list again from the start.
        if (removed_any) lseek(folder_fd, 0, SEEK_SET);
    }
}
#endif

}  // namespace

int exchange_folders(const std::string& first, const std::string& second) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return 0;
    // ENOSYS tells the caller that an exchange is not supported here, as opposed to having failed.
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return ENOSYS;
    return errno;
#else
    (void)first;
    (void)second;
    return ENOSYS;
#endif
}

int rename_folder(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int link_file(const std::string& existing, const std::string& to) {
    return ::link(existing.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void remove_tree_in_handler(const char* path) {
#ifdef __linux__
    int folder = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    empty_folder_at(folder, 0);
    close(folder);
    rmdir(path);
#else
    // Elsewhere the next run removes it.
    (void)path;
#endif
}

int lock_open_file(int fd, const std::string& path, bool& still_named) {
    still_named = false;
    if (::flock(fd, LOCK_EX) != 0) return errno;
    // The name may have been removed or replaced while flock waited, so device and inode of the
    // open file are compared with what is now at path.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) return errno;
    if (::stat(path.c_str(), &named) != 0) return errno == ENOENT ? 0 : errno;
    still_named = held.st_ino == named.st_ino && held.st_dev == named.st_dev;
    return 0;
}

bool held_by_a_run(const std::string& path, int& error) {
    error = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return false;
    }
    // Any failure to lock counts as held. A lock gained here is released again by the close.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

}  // namespace folvane::fsutil
