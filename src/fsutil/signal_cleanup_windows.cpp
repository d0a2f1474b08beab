#include "fsutil/signal_cleanup.h"

#include <csignal>

#include <windows.h>

namespace folvane::fsutil {

namespace {

// Runs on a thread of its own, not as a signal.
BOOL WINAPI on_console_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    end_as_signalled(SIGINT);
}

}  // namespace

void remove_temporaries_on_interrupt() { SetConsoleCtrlHandler(on_console_interrupt, TRUE); }

// The status follows the POSIX convention: 128 + the signal number.
void end_as_signalled(int signal_number) {
    remove_registered_now();
    ExitProcess(static_cast<UINT>(128 + signal_number));
}

// Windows has no SIGPIPE; its number elsewhere keeps the status the same.
int broken_pipe_signal() { return 13; }

}  // namespace folvane::fsutil
