/*
 * Does the same file work through Win32 calls, the C runtime's descriptors and std::filesystem.
 * Paths pass through `wide` on their way in, so the system's UTF-16 calls are used and the ANSI
 * code page never touches them. Errors arrive in two forms: Win32 codes go through
 * from_windows_error, while the runtime's calls set errno, which is returned as it is. Handles
 * have to be closed by hand, whereas descriptors sit in unique_fd and close on return.
 */
#include "fsutil/platform.h"

#include <cerrno>
#include <cstring>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace folvane::fsutil {

namespace fs = std::filesystem;

namespace {

std::wstring wide(const std::string& utf8) {
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
    if (utf8.empty()) return {};
    // The first call only measures, the second fills. The length is in UTF-16 units, not bytes:
    // "é" is 2 bytes of UTF-8 but 1 unit.
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
    return out;
}

std::string narrow(const wchar_t* text, int length = -1) {
    // With `length` -1 the text is read up to its NUL, and the NUL is counted: L"ab" gives 3, and
    // the pop_back below brings the string to 2.
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    if (length < 0 && !out.empty()) out.pop_back();  // the terminating NUL
    return out;
}

// The POSIX error number that a Windows error code comes closest to.
int from_windows_error(DWORD code) {
    // Several codes share one number, so the original code cannot be recovered from the result.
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
        // Callers take 0 for success, so an unlisted code still has to become some error.
        default:
            return EIO;
    }
}

// Call it directly after the failing call; another Win32 call in between may replace the stored
// code.
int last_error() { return from_windows_error(GetLastError()); }

}  // namespace

fs::path native_path(const std::string& utf8) { return fs::path(wide(utf8)); }

std::string utf8_path(const fs::path& path) { return narrow(path.c_str()); }

int error_number_of(const std::error_code& error) {
    if (!error) return 0;
    // Generic errors carry errno values already; running them through the Win32 table would
    // misread them, since the two number ranges overlap.
    if (error.category() == std::generic_category()) return error.value();
    return from_windows_error(static_cast<DWORD>(error.value()));
}

int examine_path(const std::string& path, bool follow_links, path_facts& facts) {
    facts = path_facts{};
    std::error_code ec;
    fs::file_status status = follow_links ? fs::status(native_path(path), ec) : fs::symlink_status(native_path(path), ec);
    // Tested before `ec`, because the library may set `ec` for a missing path as well, and that is
    // no error here. `device` and `inode` keep their 0 on this platform.
    if (status.type() == fs::file_type::not_found) return 0;
    if (ec) return error_number_of(ec);
    facts.exists = true;
    facts.folder = status.type() == fs::file_type::directory;
    facts.regular = status.type() == fs::file_type::regular;
    facts.link = status.type() == fs::file_type::symlink;
    return 0;
}

// Needs several looks at the path, so a file removed between them yields an error. `facts` is
// filled only after the last look succeeded, so a failure leaves the defaults.
int examine_file(const std::string& path, file_facts& facts) {
    facts = file_facts{};
    std::error_code error;
    fs::path native = native_path(path);
    fs::file_status status = fs::symlink_status(native, error);
    if (status.type() == fs::file_type::not_found) return 0;
    if (error) return error_number_of(error);
    if (status.type() != fs::file_type::regular) return 0;
    std::uintmax_t size = fs::file_size(native, error);
    if (error) return error_number_of(error);
    fs::file_time_type modified = fs::last_write_time(native, error);
    if (error) return error_number_of(error);
    facts.regular = true;
    facts.size = size;
    facts.modified = static_cast<std::int64_t>(modified.time_since_epoch().count());
    facts.permissions = status.permissions();
    return 0;
}

bool regular_file_holds(const std::string& path, std::string_view bytes, fs::perms permissions) {
    file_facts facts;
    // examine_file does not follow a final link, so a link is turned away here, before _wopen
    // would follow it. Comparing sizes first spares reading a file that cannot match.
    if (examine_file(path, facts) != 0 || !facts.regular || facts.size != bytes.size()) return false;
    if (permissions != fs::perms::unknown && facts.permissions != permissions) return false;
    // Without _O_BINARY the runtime would turn CR LF into LF and stop at a Ctrl-Z: the 4 bytes
    // "a\r\nb" would arrive as 3 and never match.
    unique_fd fd(_wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
    if (!fd) return false;
    char buffer[65536];
    std::size_t offset = 0;
    for (;;) {
        int got = _read(fd.get(), buffer, sizeof buffer);
        if (got < 0) return false;
        // Fewer bytes than expected means the file shrank after its size was taken.
        if (got == 0) return offset == bytes.size();
        auto size = static_cast<std::size_t>(got);
        // The size test comes first, so memcmp stays inside `bytes` even if the file has grown.
        if (size > bytes.size() - offset || std::memcmp(buffer, bytes.data() + offset, size) != 0) return false;
        offset += size;
    }
}

int read_regular_file(const std::string& path, std::string& bytes) {
    path_facts facts;
    // Links are followed, so a link to a regular file can be read. Checking first lets a missing
    // file give ENOENT and a folder EINVAL.
    if (int error = examine_path(path, true, facts)) return error;
    if (!facts.exists) return ENOENT;
    if (!facts.regular) return EINVAL;
    unique_fd fd(_wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
    if (!fd) return errno;
    char buffer[65536];
    for (;;) {
        int got = _read(fd.get(), buffer, sizeof buffer);
        if (got < 0) return errno;
        if (got == 0) return 0;
        // Adds to what `bytes` already holds; after a read error the earlier pieces stay.
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

int copy_regular_file(const std::string& from, const std::string& to, bool& failed_writing) {
    failed_writing = false;
    path_facts facts;
    if (int error = examine_path(from, true, facts)) return error;
    if (!facts.regular) return EINVAL;
    // The Windows copy carries the bytes, the attributes (read-only among them) and the times.
    if (CopyFileW(wide(from).c_str(), wide(to).c_str(), TRUE)) return 0;
    DWORD code = GetLastError();
    // CopyFileW gives one code for both sides, so the side is inferred: these three count against
    // `from`, all others against `to`. A full disk, for instance, returns ENOSPC with the flag
    // set.
    failed_writing = code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND && code != ERROR_SHARING_VIOLATION;
    return from_windows_error(code);
}

int make_folder(const std::string& path) {
    return CreateDirectoryW(wide(path).c_str(), nullptr) ? 0 : last_error();
}

// A handle to a folder needs backup semantics; the standard library sets times through a call
// that cannot open folders at all.
HANDLE open_for_attributes(const std::string& path, DWORD access) {
    // Sharing everything lets the open succeed while other programs hold the folder open, provided
    // they share it in turn.
    return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

int copy_folder_attributes(const std::string& from, const std::string& to) {
    FILETIME accessed, written;
    HANDLE source = open_for_attributes(from, FILE_READ_ATTRIBUTES);
    if (source == INVALID_HANDLE_VALUE) return last_error();
    BOOL read = GetFileTime(source, nullptr, &accessed, &written);
    // Saved before CloseHandle, which may overwrite the thread's last error.
    DWORD code = read ? 0 : GetLastError();
    CloseHandle(source);
    if (!read) return from_windows_error(code);
    HANDLE target = open_for_attributes(to, FILE_WRITE_ATTRIBUTES);
    if (target == INVALID_HANDLE_VALUE) return last_error();
    // The null stands for the creation time, which `to` keeps as its own. Run this after the
    // folder is filled, as new entries change its write time.
    BOOL set = SetFileTime(target, nullptr, &accessed, &written);
    code = set ? 0 : GetLastError();
    CloseHandle(target);
    if (!set) return from_windows_error(code);
    DWORD attributes = GetFileAttributesW(wide(from).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    // Read-only is the one attribute carried over; it is added to those `to` already has.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        !SetFileAttributesW(wide(to).c_str(), GetFileAttributesW(wide(to).c_str()) | FILE_ATTRIBUTE_READONLY))
        return last_error();
    return 0;
}

int remove_one_file(const std::string& path) { return DeleteFileW(wide(path).c_str()) ? 0 : last_error(); }

std::string text_file_encoding() {
    UINT page = GetACP();
    if (page == CP_UTF8) return "UTF-8";
    // Code page 1252 gives "windows-1252".
    return "windows-" + std::to_string(page);
}

unique_fd create_new_file(const std::string& path, int& error) {
    // Shared for deletion, so that an interruption can remove it while it is still open.
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return unique_fd();
    }
    // On success the descriptor owns the handle, and closing it closes both. Only the failure path
    // below may call CloseHandle; doing so after success would close the handle twice.
    unique_fd fd(_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY));
    if (!fd) {
        // Set before CloseHandle and reported as too many open files, the usual reason for a
        // runtime with no free descriptor.
        error = EMFILE;
        CloseHandle(handle);
        return fd;
    }
    error = 0;
    return fd;
}

int write_descriptor(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // _write returns an int, so one call cannot report more than INT_MAX bytes. Pieces of at
        // most 1 GiB stay below that: 2.5 GiB goes out as 1, 1 and 0.5.
        unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        int put = _write(fd, data, chunk);
        if (put < 0) return errno;
        if (put == 0) return ENOSPC;  // nothing taken, nothing reported: never wait on it
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

int close_descriptor(int fd) { return _close(fd) == 0 ? 0 : errno; }

// The C runtime's descriptors are bounded only by memory.
long open_files_limit() { return -1; }

int replace_file(const std::string& from, const std::string& to) {
    // Copying is not allowed by the flags, so a move to another volume fails, with EXDEV, instead
    // of turning into a slow copy.
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : last_error();
}

// Writes at the descriptor's current position and leaves it open for the caller. The result does
// not tell a read error from a write error.
int copy_file_contents(const std::string& from, int to_fd) {
    unique_fd source(_wopen(wide(from).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
    if (!source) return errno;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        int got = _read(source.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
        if (got < 0) return errno;
        if (got == 0) return 0;
        if (int error = write_descriptor(to_fd, buffer.data(), static_cast<std::size_t>(got))) return error;
    }
}

int create_private_folder(const std::string& path) { return make_folder(path); }

// The console's interrupt handler runs on a thread of its own, not as a signal: converting the
// path there is allowed.
void remove_file_now(const char* path) {
    wchar_t buffer[4096];
    // Length -1 converts the terminating NUL too, so 4096 units include it. A path that does not
    // fit makes the conversion return 0, and nothing is deleted.
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, buffer, 4096) > 0) DeleteFileW(buffer);
}

void remove_empty_folder_now(const char* path) {
    wchar_t buffer[4096];
    // RemoveDirectoryW fails on a folder that still has entries, so files left inside survive.
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, buffer, 4096) > 0) RemoveDirectoryW(buffer);
}

}  // namespace folvane::fsutil
