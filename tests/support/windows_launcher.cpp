// Starts the exporter's test build beside this program with the rest of this program's command line,
// after setting USERPROFILE from FOLVANE_TEST_USERPROFILE (empty: none), and ends with its status.
//
// The end-to-end tests run the Windows exporter under wine, and wine sets USERPROFILE itself for
// every program it starts from outside, whatever the caller's environment says; a program started
// from inside keeps what it is given, as on Windows.
#include <windows.h>

#include <string>

namespace {

// Where the program's own name ends in a command line (the rules of CommandLineToArgvW for it:
// quoted up to the next quote, otherwise up to white space).
const wchar_t* after_program_name(const wchar_t* line) {
    if (*line == L'"') {
        ++line;
        while (*line != L'\0' && *line != L'"') ++line;
        if (*line == L'"') ++line;
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
    }
    return line;
}

// Ctrl-C at a console reaches every program attached to it: the launcher leaves it to the exporter
// and waits for the status that the exporter ends with.
BOOL WINAPI leave_to_exporter(DWORD) { return TRUE; }

// A line on the launcher's own standard error.
void complain(const char* what) {
    DWORD code = GetLastError();
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    std::string line = std::string(what) + " (error " + std::to_string(code) + ")\n";
    WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace

int main() {
    SetConsoleCtrlHandler(leave_to_exporter, TRUE);
    wchar_t self[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
    if (length == 0 || length >= sizeof self / sizeof self[0]) return 125;
    std::wstring exporter(self, length);
    exporter.erase(exporter.find_last_of(L"\\/") + 1);
    exporter += L"folvane-export-test.exe";

    wchar_t profile[32768];
    SetLastError(0);
    DWORD size = GetEnvironmentVariableW(L"FOLVANE_TEST_USERPROFILE", profile, 32768);
    if (size > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND)
        SetEnvironmentVariableW(L"USERPROFILE", size > 0 && size < 32768 ? profile : nullptr);
    SetEnvironmentVariableW(L"FOLVANE_TEST_USERPROFILE", nullptr);

    std::wstring command = L"\"" + exporter + L"\"" + after_program_name(GetCommandLineW());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    HANDLE* standard[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
    DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    // Inheritable copies of the standard handles: making the originals inheritable has been seen
    // to leave the exporter without working standard streams now and then under wine. A failure
    // here is told, so that a test never sees an exporter that printed nothing for no reason.
    for (int i = 0; i < 3; ++i) {
        HANDLE original = GetStdHandle(which[i]);
        *standard[i] = original;
        if (original == INVALID_HANDLE_VALUE || original == nullptr) continue;
        if (!DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), standard[i], 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
            complain("the launcher could not pass on a standard handle");
            return 125;
        }
    }
    // Under wine, starting a process now and then fails while other wine processes start at the
    // same moment; nothing has run then, so it is simply tried again.
    PROCESS_INFORMATION process{};
    bool started = false;
    for (int attempt = 1; attempt <= 5 && !started; ++attempt) {
        started = CreateProcessW(exporter.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &process);
        if (!started && attempt < 5) Sleep(200 * attempt);
    }
    if (!started) {
        complain("the launcher could not start the exporter");
        return 126;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    if (!GetExitCodeProcess(process.hProcess, &status)) {
        complain("the launcher could not read the exporter's exit status");
        status = 125;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
