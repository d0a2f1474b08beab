#include "fsutil/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace folvane::fsutil {

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
    return out;
}

std::string narrow(const wchar_t* text) {
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string out(static_cast<std::size_t>(length - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    return out;
}

}  // namespace

int create_new_file(const std::string& path, int& error) {
    int fd = _wopen(wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    error = fd < 0 ? errno : 0;
    return fd;
}

int write_descriptor(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        int put = _write(fd, data, chunk);
        if (put < 0) return errno;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

int close_descriptor(int fd) { return _close(fd) == 0 ? 0 : errno; }

int replace_file(const std::string& from, const std::string& to) {
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    DWORD code = GetLastError();
    if (code == ERROR_NOT_SAME_DEVICE) return EXDEV;
    if (code == ERROR_ACCESS_DENIED) return EACCES;
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) return ENOSPC;
    return EIO;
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

int create_private_folder(const std::string& path) { return _wmkdir(wide(path).c_str()) == 0 ? 0 : errno; }

void remove_file_now(const char* path) { DeleteFileA(path); }

void remove_empty_folder_now(const char* path) { RemoveDirectoryA(path); }

void remove_tree_now(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(wide(path)), ignored);
}

std::string home_folder() {
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    return profile ? narrow(profile) : std::string();
}

bool is_terminal(int fd) { return _isatty(fd) != 0; }

#else

int create_new_file(const std::string& path, int& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    error = fd < 0 ? errno : 0;
    return fd;
}

int write_descriptor(int fd, const char* data, std::size_t size) {
    while (size > 0) {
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

int close_descriptor(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

int replace_file(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int copy_file_contents(const std::string& from, int to_fd) {
    int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return errno;
    std::vector<char> buffer(1 << 16);
    int error = 0;
    for (;;) {
        ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) break;
        error = write_descriptor(to_fd, buffer.data(), static_cast<std::size_t>(got));
        if (error != 0) break;
    }
    ::close(source);
    return error;
}

int create_private_folder(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; }

void remove_file_now(const char* path) { ::unlink(path); }

void remove_empty_folder_now(const char* path) { ::rmdir(path); }

void remove_tree_now(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(path), ignored);
}

std::string home_folder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr) return {};
        return found->pw_dir;
    }
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

#endif

}  // namespace folvane::fsutil
