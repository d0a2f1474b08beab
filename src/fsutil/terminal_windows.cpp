/*
 * Takes arguments and the profile folder from wide-character calls and turns them into UTF-8.
 * Output goes to a console as UTF-16 and to anything else as bytes, which stay unchanged once
 * prepare_standard_streams has run.
 */
#include "fsutil/terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include "fsutil/platform.h"

namespace folvane::fsutil {

std::vector<std::string> program_arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide_args == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(utf8_path(std::filesystem::path(wide_args[i])));
    // CommandLineToArgvW returns one block for the array and its strings, so a single free is
    // enough.
    LocalFree(wide_args);
    return args;
}

std::string home_folder() {
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    return profile ? utf8_path(std::filesystem::path(profile)) : std::string();
}

bool is_terminal(int fd) { return _isatty(fd) != 0; }

void prepare_standard_streams() {
    // In text mode the C runtime would write each \n as \r\n.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

int write_text(int fd, std::string_view text) {
    HANDLE handle = GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for a file or pipe, which makes it the test for a real console.
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode)) {
        std::wstring characters = native_path(std::string(text)).native();
        DWORD written = 0;
        if (!WriteConsoleW(handle, characters.data(), static_cast<DWORD>(characters.size()), &written, nullptr))
            return EIO;
        return 0;
    }
    return write_descriptor(fd, text.data(), text.size());
}

}  // namespace folvane::fsutil
