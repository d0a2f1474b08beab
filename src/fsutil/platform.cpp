/*
 * Puts the operating system's file, console and environment calls behind one set of functions,
 * written once for Windows and once for POSIX, with a few shared ones at the end built on
 * std::filesystem. Paths and text are UTF-8 strings at the boundary, and the Windows half converts
 * them to UTF-16 and back. Failures mostly come back as errno values, with 0 for success; Windows
 * codes pass through from_windows_error so that callers can test the same numbers on both.
 */
#include "fsutil/platform.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <langinfo.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace folvane::fsutil {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
    return out;
}

// With length -1 the text must end in NUL and the reported size includes it: "ab" gives 3, and the
// last byte is dropped again.
std::string narrow(const wchar_t* text, int length = -1) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    if (length < 0 && !out.empty()) out.pop_back();  // the terminating NUL
    return out;
}

// The POSIX error number that a Windows error code comes closest to.
int from_windows_error(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_SHARING_VIOLATION:
            return EBUSY;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_INVALID_NAME:
            return EINVAL;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

// Call right after the failing function, before another Windows call can overwrite the thread's
// last error.
int last_error() { return from_windows_error(GetLastError()); }

}  // namespace

fs::path native_path(const std::string& utf8) { return fs::path(wide(utf8)); }

std::string utf8_path(const fs::path& path) { return narrow(path.c_str()); }

int error_number_of(const std::error_code& error) {
    if (!error) return 0;
    // Generic codes are errno values already; others are taken as Windows codes.
    if (error.category() == std::generic_category()) return error.value();
    return from_windows_error(static_cast<DWORD>(error.value()));
}

int examine_path(const std::string& path, bool follow_links, path_facts& facts) {
    facts = path_facts{};
    std::error_code ec;
    fs::file_status status = follow_links ? fs::status(native_path(path), ec) : fs::symlink_status(native_path(path), ec);
    // Tested before ec, since the library may set an error along with not_found. A missing path is
    // a success with exists false.
    if (status.type() == fs::file_type::not_found) return 0;
    if (ec) return error_number_of(ec);
    facts.exists = true;
    facts.folder = status.type() == fs::file_type::directory;
    facts.regular = status.type() == fs::file_type::regular;
    facts.link = status.type() == fs::file_type::symlink;
    return 0;
}

// Appends to bytes without clearing it, and on a read error leaves there what was read before.
int read_regular_file(const std::string& path, std::string& bytes) {
    path_facts facts;
    if (int error = examine_path(path, true, facts)) return error;
    if (!facts.exists) return ENOENT;
    if (!facts.regular) return EINVAL;
    // Binary mode keeps line ends as they are and stops Ctrl-Z from ending the file; _O_NOINHERIT
    // keeps the descriptor out of child processes.
    int fd = _wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return errno;
    char buffer[65536];
    int error = 0;
    for (;;) {
        int got = _read(fd, buffer, sizeof buffer);
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    _close(fd);
    return error;
}

int copy_regular_file(const std::string& from, const std::string& to, bool& failed_writing) {
    failed_writing = false;
    path_facts facts;
    if (int error = examine_path(from, true, facts)) return error;
    if (!facts.regular) return EINVAL;
    // The Windows copy carries the bytes, the attributes (read-only among them) and the times.
    if (CopyFileW(wide(from).c_str(), wide(to).c_str(), TRUE)) return 0;
    DWORD code = GetLastError();
    // CopyFileW reports one code for both paths, so the side is judged from the code: not found
    // and sharing violations are put down to the source, anything else to the target. An existing
    // target, refused by the TRUE above, gives EEXIST with failed_writing true.
    failed_writing = code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND && code != ERROR_SHARING_VIOLATION;
    return from_windows_error(code);
}

int make_folder(const std::string& path) {
    return CreateDirectoryW(wide(path).c_str(), nullptr) ? 0 : last_error();
}

// A handle to a folder needs backup semantics; the standard library sets times through a call
// that cannot open folders at all.
HANDLE open_for_attributes(const std::string& path, DWORD access) {
    return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

int copy_folder_attributes(const std::string& from, const std::string& to) {
    FILETIME accessed, written;
    HANDLE source = open_for_attributes(from, FILE_READ_ATTRIBUTES);
    if (source == INVALID_HANDLE_VALUE) return last_error();
    BOOL read = GetFileTime(source, nullptr, &accessed, &written);
    // The code is saved before CloseHandle, which may replace it.
    DWORD code = read ? 0 : GetLastError();
    CloseHandle(source);
    if (!read) return from_windows_error(code);
    HANDLE target = open_for_attributes(to, FILE_WRITE_ATTRIBUTES);
    if (target == INVALID_HANDLE_VALUE) return last_error();
    BOOL set = SetFileTime(target, nullptr, &accessed, &written);
    code = set ? 0 : GetLastError();
    CloseHandle(target);
    if (!set) return from_windows_error(code);
    // Read-only goes on last, after the handle that set the times is closed, and is added to the
    // attributes the target already has.
    DWORD attributes = GetFileAttributesW(wide(from).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        !SetFileAttributesW(wide(to).c_str(), GetFileAttributesW(wide(to).c_str()) | FILE_ATTRIBUTE_READONLY))
        return last_error();
    return 0;
}

int remove_one_file(const std::string& path) { return DeleteFileW(wide(path).c_str()) ? 0 : last_error(); }

std::string text_file_encoding() {
    UINT page = GetACP();
    if (page == CP_UTF8) return "UTF-8";
    return "windows-" + std::to_string(page);
}

int create_new_file(const std::string& path, int& error) {
    // Shared for deletion, so that an interruption can remove it while it is still open.
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return -1;
    }
    // On success the descriptor owns the handle, and closing it closes both; on failure the handle
    // must be closed here.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        error = EMFILE;
        CloseHandle(handle);
        return -1;
    }
    error = 0;
    return fd;
}

int write_descriptor(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // _write takes an unsigned count but returns an int, so a piece is kept to 1 GiB: 2.5 GiB
        // goes out as 1, 1 and 0.5 GiB. A short write moves data on by what was taken.
        unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        int put = _write(fd, data, chunk);
        if (put < 0) return errno;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

int close_descriptor(int fd) { return _close(fd) == 0 ? 0 : errno; }

// The C runtime's descriptors are bounded only by memory.
long open_files_limit() { return -1; }

// Replaces an existing file. Copying is not allowed as a fallback, so a move to another volume
// fails with EXDEV.
int replace_file(const std::string& from, const std::string& to) {
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : last_error();
}

int copy_file_contents(const std::string& from, int to_fd) {
    int source = _wopen(wide(from).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (source < 0) return errno;
    std::vector<char> buffer(1 << 16);
    int error = 0;
    for (;;) {
        int got = _read(source, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) break;
        error = write_descriptor(to_fd, buffer.data(), static_cast<std::size_t>(got));
        if (error != 0) break;
    }
    _close(source);
    return error;
}

int create_private_folder(const std::string& path) { return make_folder(path); }

// The console's interrupt handler runs on a thread of its own, not as a signal: converting the
// path there is allowed.
void remove_file_now(const char* path) {
    // A fixed stack buffer avoids allocating; a path that does not fit makes the conversion return
    // 0, and nothing is removed.
    wchar_t buffer[4096];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, buffer, 4096) > 0) DeleteFileW(buffer);
}

void remove_empty_folder_now(const char* path) {
    wchar_t buffer[4096];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, buffer, 4096) > 0) RemoveDirectoryW(buffer);
}

std::string home_folder() {
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    return profile ? narrow(profile) : std::string();
}

bool is_terminal(int fd) { return _isatty(fd) != 0; }

// The parameters are ignored because the narrow argv may have lost characters outside the code
// page; the arguments are taken from the wide command line, from index 1 to skip the program name.
std::vector<std::string> program_arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide_args == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(narrow(wide_args[i]));
    LocalFree(wide_args);
    return args;
}

// In text mode the runtime would write each \n as \r\n.
void prepare_standard_streams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void write_text(int fd, std::string_view text) {
    std::FILE* stream = fd == 2 ? stderr : stdout;
    HANDLE handle = GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console, which gets UTF-16 characters; a file or pipe gets
    // the UTF-8 bytes as they are.
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        // What the stream still buffers must come out before the direct console write, or the
        // order would change.
        std::fflush(stream);
        std::wstring characters = wide(std::string(text));
        DWORD written = 0;
        WriteConsoleW(handle, characters.data(), static_cast<DWORD>(characters.size()), &written, nullptr);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

#else

fs::path native_path(const std::string& utf8) { return fs::path(utf8); }

std::string utf8_path(const fs::path& path) { return path.string(); }

int error_number_of(const std::error_code& error) { return error ? error.value() : 0; }

int examine_path(const std::string& path, bool follow_links, path_facts& facts) {
    facts = path_facts{};
    struct stat info;
    if ((follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
        // A missing component, or a file where a folder would be: nothing can be there.
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        return errno;
    }
    facts.exists = true;
    facts.folder = S_ISDIR(info.st_mode);
    facts.regular = S_ISREG(info.st_mode);
    facts.link = S_ISLNK(info.st_mode);
    facts.device = static_cast<std::uint64_t>(info.st_dev);
    facts.inode = static_cast<std::uint64_t>(info.st_ino);
    return 0;
}

namespace {

// Opens a regular file for reading; O_NONBLOCK so that a named pipe in its place cannot hang the
// open, and the check refuses it (and devices) before anything is read.
int open_regular(const std::string& path, int& fd, struct stat& info) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    // The open descriptor is checked, not the path, so the file tested is the one that will be
    // read. The caller closes fd only after a return of 0; otherwise it is -1.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        fd = -1;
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
        // A signal may break off a read before any data arrives; that is no failure, so the read
        // is repeated.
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

int read_regular_file(const std::string& path, std::string& bytes) {
    int fd = -1;
    struct stat info;
    if (int error = open_regular(path, fd, info); error != 0) return error;
    bool unused = false;
    int error = read_through(
        fd,
        [&](const char* data, std::size_t size) {
            bytes.append(data, size);
            return 0;
        },
        unused);
    ::close(fd);
    return error;
}

// On failure a partly written target stays in place for the caller to deal with; failed_writing
// tells whether the target or the source was at fault.
int copy_regular_file(const std::string& from, const std::string& to, bool& failed_writing) {
    failed_writing = false;
    int source = -1;
    struct stat info;
    if (int error = open_regular(from, source, info); error != 0) return error;
    // An existing target is emptied and keeps its old mode until fchmod; a new one starts with
    // 0666 less the umask.
    int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (target < 0) {
        int error = errno;
        ::close(source);
        failed_writing = true;
        return error;
    }
    int error = read_through(
        source, [&](const char* data, std::size_t size) { return write_descriptor(target, data, size); },
        failed_writing);
    ::close(source);
    if (error == 0) {
        // Mode and times come after the data, since writing would set a new modification time.
        // fchmod is needed because the umask has cut the mode given to open.
        const decltype(info.st_mtim) times[2] = {info.st_atim, info.st_mtim};
        if (::fchmod(target, info.st_mode & 07777) != 0 || ::futimens(target, times) != 0) {
            error = errno;
            failed_writing = true;
        }
    }
    // Some file systems report a failed write only at close, so its result counts, but it does not
    // replace an earlier error.
    if (::close(target) != 0 && error == 0 && errno != EINTR) {
        error = errno;
        failed_writing = true;
    }
    return error;
}

int make_folder(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

// Call it once the folder is filled: adding entries later changes its modification time, and a
// copied mode without write permission could stop them.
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
    // A null locale only asks for the current one. A program that has not called setlocale is in
    // the C locale and so gets UTF-8 here, rather than the ASCII name that nl_langinfo would give.
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) return "UTF-8";
    const char* codeset = nl_langinfo(CODESET);
    return (codeset == nullptr || *codeset == '\0') ? "UTF-8" : codeset;
}

int create_new_file(const std::string& path, int& error) {
    // O_EXCL makes creation fail with EEXIST if the name is taken, even by a dangling link, so two
    // processes cannot both create the same file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    error = fd < 0 ? errno : 0;
    return fd;
}

int write_descriptor(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked, for example 4096 of 10000; the loop then goes on
        // with the remaining 5904.
        ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

// EINTR counts as closed: Linux has released the descriptor by then, and a second close could hit
// one that another thread has just opened.
int close_descriptor(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

long open_files_limit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    // Larger limits are cut to 1 << 30, so the result fits even a 32-bit long; -1 is kept for no
    // limit or one that cannot be read.
    constexpr rlim_t largest = 1L << 30;
    return static_cast<long>(limit.rlim_cur < largest ? limit.rlim_cur : largest);
}

// rename replaces the name in one step, so a reader finds either the old file or the new one.
// Across file systems it fails with EXDEV.
int replace_file(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int copy_file_contents(const std::string& from, int to_fd) {
    int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return errno;
    bool unused = false;
    int error = read_through(
        source, [&](const char* data, std::size_t size) { return write_descriptor(to_fd, data, size); }, unused);
    ::close(source);
    return error;
}

int create_private_folder(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; }

// unlink and rmdir may be called from a signal handler; a failure is dropped.
void remove_file_now(const char* path) { ::unlink(path); }

void remove_empty_folder_now(const char* path) { ::rmdir(path); }

std::string home_folder() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset, and the user database is asked instead.
    if (home && *home) return home;
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the record did not fit. The buffer doubles, from 1024 to 2048 and so on,
        // until it has reached 1 MiB; after that the result is empty.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr) return {};
        // pw_dir points into buffer, so it is copied into the returned string before buffer goes
        // away.
        return found->pw_dir;
    }
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::vector<std::string> program_arguments(int argc, char** argv) {
    // With argc 0 there is no program name to skip, and both ends of the range are argv.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void prepare_standard_streams() {}

void write_text(int fd, std::string_view text) {
    std::FILE* stream = fd == 2 ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

#endif

// The same on every platform once the path is a native one.

int folder_names(const std::string& folder, std::vector<std::string>& names) {
    std::error_code ec;
    fs::directory_iterator it(native_path(folder), ec);
    // increment reports through ec, which ends the loop on failure; names read before that stay in
    // the list, which is appended to. The iterator leaves out . and .. by itself.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(utf8_path(it->path().filename()));
    return error_number_of(ec);
}

int make_folders(const std::string& path) {
    std::error_code ec;
    fs::create_directories(native_path(path), ec);
    return error_number_of(ec);
}

int remove_path_tree(const std::string& path) {
    std::error_code ec;
    // A path that does not exist is no error, and links inside the tree are removed, not followed.
    fs::remove_all(native_path(path), ec);
    return error_number_of(ec);
}

void remove_tree_now(const std::string& path) { remove_path_tree(path); }

}  // namespace folvane::fsutil
