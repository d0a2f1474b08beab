#include "fsutil/secrets.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <windows.h>
#include <aclapi.h>

#include "fsutil/platform.h"
#include "fsutil/terminal.h"

namespace folvane::fsutil {

// Text goes between UTF-8 and UTF-16 through the path conversions, which are exactly that.

std::string environment_variable(const std::string& name) {
    const wchar_t* value = _wgetenv(native_path(name).c_str());
    return value ? utf8_path(std::filesystem::path(value)) : std::string();
}

namespace {

// The account that runs this process, held in `buffer`; null when it cannot be told.
PSID process_user(std::vector<DWORD>& buffer) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.assign(size / sizeof(DWORD) + 1, 0);
    bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    return ok ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}

}  // namespace

bool others_can_read(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PACL access = nullptr;
    std::wstring wide_path = native_path(path).native();
    if (GetNamedSecurityInfoW(wide_path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &access, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    std::vector<DWORD> user_buffer;
    PSID user = process_user(user_buffer);
    // No access list at all lets everyone in.
    bool others = access == nullptr;
    for (DWORD i = 0; !others && i < access->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(access, i, &entry)) continue;
        auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) == 0) continue;
        PSID sid = &allowed->SidStart;
        bool trusted = (owner != nullptr && EqualSid(sid, owner)) ||
                       (user != nullptr && EqualSid(sid, user)) ||
                       IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
        others = !trusted;
    }
    LocalFree(descriptor);
    return others;
}

namespace {

// Ctrl-C, Ctrl-Break or closing the console while the echo is off: the echo comes back before the
// exporter's own handler (registered earlier, so called later) ends the process. Only the echo
// was taken away, so the handler needs to know nothing more.
BOOL WINAPI restore_echo(DWORD) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode)) SetConsoleMode(input, mode | ENABLE_ECHO_INPUT);
    return FALSE;
}

}  // namespace

bool read_hidden_line(std::string_view prompt, std::string& line) {
    line.clear();
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    DWORD error_mode = 0;
    // A character device such as NUL passes for a terminal with _isatty; only a console will do.
    if (!GetConsoleMode(input, &mode) || !GetConsoleMode(errors, &error_mode)) return false;
    SetConsoleCtrlHandler(restore_echo, TRUE);
    if (!SetConsoleMode(input, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT)) {
        SetConsoleCtrlHandler(restore_echo, FALSE);
        return false;
    }
    write_text(2, prompt);
    std::wstring typed;
    wchar_t buffer[256];
    for (;;) {
        DWORD count = 0;
        if (!ReadConsoleW(input, buffer, sizeof buffer / sizeof buffer[0], &count, nullptr) || count == 0) break;
        typed.append(buffer, count);
        if (typed.back() == L'\n') break;
    }
    SetConsoleMode(input, mode);
    SetConsoleCtrlHandler(restore_echo, FALSE);
    write_text(2, "\n");
    while (!typed.empty() && (typed.back() == L'\n' || typed.back() == L'\r')) typed.pop_back();
    // Ctrl-Z at the start of the line is the console's end of input.
    if (!typed.empty() && typed.front() == L'\x1a') typed.clear();
    line = utf8_path(std::filesystem::path(typed));
    return true;
}

}  // namespace folvane::fsutil
