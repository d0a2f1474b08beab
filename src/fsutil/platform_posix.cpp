/*
 * Does the file work straight through POSIX calls, turning a failure into the errno value the call
 * left behind. File contents pass through read_through, which loops over a descriptor and hands
 * each piece to a lambda that compares, collects or writes it; open_regular guards the way in
 * where only a regular file will do. Descriptors are held in unique_fd, so an early return closes
 * them. errno is read right after the failing call, before another call can change it.
 */
#include "fsutil/platform.h"

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <langinfo.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace folvane::fsutil {

namespace fs = std::filesystem;

fs::path native_path(const std::string& utf8) { return fs::path(utf8); }

std::string utf8_path(const fs::path& path) { return path.string(); }

// On POSIX systems the system category's values are errno values already, so no translation is
// needed.
int error_number_of(const std::error_code& error) { return error ? error.value() : 0; }

int examine_path(const std::string& path, bool follow_links, path_facts& facts) {
    facts = path_facts{};
    struct stat info;
    // A link whose target is gone shows the difference: stat fails with ENOENT and `exists` stays
    // false, while lstat finds the link itself.
    if ((follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
        // A missing component, or a file where a folder would be: nothing can be there.
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        return errno;
    }
    facts.exists = true;
    facts.folder = S_ISDIR(info.st_mode);
    facts.regular = S_ISREG(info.st_mode);
    // Can be true only after lstat, since stat reports the link's target instead.
    facts.link = S_ISLNK(info.st_mode);
    facts.device = static_cast<std::uint64_t>(info.st_dev);
    facts.inode = static_cast<std::uint64_t>(info.st_ino);
    return 0;
}

int examine_file(const std::string& path, file_facts& facts) {
    facts = file_facts{};
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    if (!S_ISREG(info.st_mode)) return 0;
    facts.regular = true;
    facts.size = static_cast<std::uint64_t>(info.st_size);
    // The same ticks as std::filesystem::last_write_time gives, which earlier runs recorded.
    auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    // Goes through system_clock because file_clock counts from an epoch the library chooses. The
    // ticks can therefore be negative, and compare only with ticks from the same library.
    std::chrono::system_clock::time_point at(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    facts.modified = static_cast<std::int64_t>(
        std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::file_clock::from_sys(at).time_since_epoch())
            .count());
    // The mask drops the file type bits: a st_mode of 0100644 becomes 0644, which fs::perms
    // numbers the same way.
    facts.permissions = static_cast<fs::perms>(info.st_mode & 07777);
    return 0;
}

namespace {

// Opens a regular file for reading; O_NONBLOCK so that a named pipe in its place cannot hang the
// open, and the check refuses it (and devices) before anything is read.
int open_regular(const std::string& path, unique_fd& fd, struct stat& info) {
    fd = unique_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return errno;
    // Examines the open descriptor, not the path, so the answer holds for the very file that will
    // be read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        fd.close();
        return EINVAL;
    }
    return 0;
}

// Reads the whole descriptor, handing each piece to `take`, which returns an error number or 0;
// `failed_in_take` tells whose error stopped it.
template <typename Take>
int read_through(int fd, Take take, bool& failed_in_take) {
    failed_in_take = false;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal arrived before any byte was read, so trying again loses nothing.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        int error = take(buffer, static_cast<std::size_t>(got));
        if (error != 0) {
            failed_in_take = true;
            return error;
        }
    }
}

}  // namespace

bool regular_file_holds(const std::string& path, std::string_view bytes, fs::perms permissions) {
    // O_NOFOLLOW makes the open fail on a final link, which then counts as different.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != bytes.size())
        return false;
    if (permissions != fs::perms::unknown && static_cast<fs::perms>(info.st_mode & 07777) != permissions) return false;
    std::size_t offset = 0;
    bool unused = false;
    int error = read_through(
        fd.get(),
        [&](const char* piece, std::size_t size) {
            // Compares against what is left, so a file that grew after fstat cannot push memcmp
            // past the end: with 10 bytes expected and 8 matched, a piece of 3 is refused because
            // 3 > 2. The subtraction cannot wrap, as `offset` never passes the size.
            if (size > bytes.size() - offset || std::memcmp(piece, bytes.data() + offset, size) != 0) return EINVAL;
            offset += size;
            return 0;
        },
        unused);
    // The offset check catches a file that shrank after fstat: each piece matched, but too few
    // came.
    return error == 0 && offset == bytes.size();
}

int read_regular_file(const std::string& path, std::string& bytes) {
    unique_fd fd;
    struct stat info;
    if (int error = open_regular(path, fd, info); error != 0) return error;
    bool unused = false;
    return read_through(
        fd.get(),
        [&](const char* data, std::size_t size) {
            // Appends, so text already in `bytes` stays in front; after a read error the pieces
            // read so far remain.
            bytes.append(data, size);
            return 0;
        },
        unused);
}

int copy_regular_file(const std::string& from, const std::string& to, bool& failed_writing) {
    failed_writing = false;
    unique_fd source;
    struct stat info;
    if (int error = open_regular(from, source, info); error != 0) return error;
    unique_fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!target) {
        failed_writing = true;
        return errno;
    }
    // The lambda's only errors come from writing, so the flag that read_through sets serves
    // directly as `failed_writing`.
    int error = read_through(
        source.get(), [&](const char* data, std::size_t size) { return write_descriptor(target.get(), data, size); },
        failed_writing);
    source.close();
    if (error == 0) {
        const decltype(info.st_mtim) times[2] = {info.st_atim, info.st_mtim};
        // Must follow the last write, which would set a new modification time. fchmod is not
        // subject to the umask, and a read-only mode does no harm to a descriptor already open for
        // writing.
        if (::fchmod(target.get(), info.st_mode & 07777) != 0 || ::futimens(target.get(), times) != 0) {
            error = errno;
            failed_writing = true;
        }
    }
    // Some file systems report a failed write only at close, so this result decides success too;
    // an earlier error is kept.
    int closed = target.close();
    if (error == 0 && closed != 0) {
        error = closed;
        failed_writing = true;
    }
    return error;
}

int make_folder(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

// Call it once `to` has been filled: adding entries changes a folder's modification time, and
// copied bits without write permission would block them.
int copy_folder_attributes(const std::string& from, const std::string& to) {
    struct stat info;
    if (::stat(from.c_str(), &info) != 0) return errno;
    const decltype(info.st_mtim) times[2] = {info.st_atim, info.st_mtim};
    if (::chmod(to.c_str(), info.st_mode & 07777) != 0 || ::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
        return errno;
    return 0;
}

int remove_one_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

std::string text_file_encoding() {
    // A null argument only asks for the current locale. A process that has never set one is in "C"
    // and gets UTF-8 here.
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) return "UTF-8";
    const char* codeset = nl_langinfo(CODESET);
    return (codeset == nullptr || *codeset == '\0') ? "UTF-8" : codeset;
}

unique_fd create_new_file(const std::string& path, int& error) {
    // O_EXCL makes the check and the creation one step, and refuses a link at `path` even when it
    // points nowhere.
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    error = fd ? 0 : errno;
    return fd;
}

int write_descriptor(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // After a short write only the rest is sent: if 4 of 10 bytes were taken, the next call
        // starts at byte 4 with 6 left.
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

// An interrupted close counts as done; on Linux the number is already free by then, and a second
// close could hit a descriptor another thread has just opened.
int close_descriptor(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

long open_files_limit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    // Fits a 32-bit long, so the cast cannot overflow: a limit of 1024 is returned as it is, one
    // of 2^40 as 2^30.
    constexpr rlim_t largest = 1L << 30;
    return static_cast<long>(limit.rlim_cur < largest ? limit.rlim_cur : largest);
}

int replace_file(const std::string& from, const std::string& to) {
    // Readers of `to` see either the old file or the new one. Across file systems the call fails
    // with EXDEV.
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int copy_file_contents(const std::string& from, int to_fd) {
    unique_fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return errno;
    bool unused = false;
    return read_through(
        source.get(), [&](const char* data, std::size_t size) { return write_descriptor(to_fd, data, size); },
        unused);
}

int create_private_folder(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; }

void remove_file_now(const char* path) { ::unlink(path); }

// rmdir refuses a folder that still has entries, so nothing inside can be lost.
void remove_empty_folder_now(const char* path) { ::rmdir(path); }

}  // namespace folvane::fsutil
