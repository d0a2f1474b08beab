#include "fsutil/folder_calls.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <io.h>
#include <windows.h>

#include "fsutil/platform.h"

namespace folvane::fsutil {

namespace {

int error_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_SHARING_VIOLATION:
            return EBUSY;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        default:
            return EACCES;
    }
}

}  // namespace

// Windows renames a folder only to a free name: the caller renames one after the other.
int exchange_folders(const std::string&, const std::string&) { return ENOSYS; }

int rename_folder(const std::string& from, const std::string& to) {
    if (MoveFileExW(native_path(from).c_str(), native_path(to).c_str(), 0)) return 0;
    return error_of(GetLastError());
}

int link_file(const std::string& existing, const std::string& to) {
    if (CreateHardLinkW(native_path(to).c_str(), native_path(existing).c_str(), nullptr)) return 0;
    return error_of(GetLastError());
}

// The console's interrupt handler runs on a thread of its own, not as a signal: it may allocate.
void remove_tree_in_handler(const char* path) {
    std::error_code ignored;
    std::filesystem::remove_all(native_path(path), ignored);
}

int lock_open_file(int fd, const std::string&, bool& still_named) {
    still_named = false;
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return EBADF;
    OVERLAPPED whole{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) return error_of(GetLastError());
    // A file held open here cannot be deleted by another process: the name is still this file's.
    still_named = true;
    return 0;
}

bool held_by_a_run(const std::string& path, int& error) {
    error = 0;
    HANDLE handle = CreateFileW(native_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // Open without sharing, or being deleted: its run is still there or just ending.
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) return true;
        error = error_of(code);
        return false;
    }
    OVERLAPPED whole{};
    bool held = !LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole);
    if (!held) UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(handle);
    return held;
}

}  // namespace folvane::fsutil
