#include "fsutil/secrets.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "fsutil/terminal.h"

namespace folvane::fsutil {

std::string environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : std::string();
}

bool others_can_read(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    return (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

namespace {

// The signals that stop or end a run from the terminal. While the echo is off they are held
// back and looked at between short waits for input, so that the terminal is always set back
// first: a handler could not know how it was.
sigset_t terminal_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) sigaddset(&set, signal_number);
    return set;
}

// The pending signal of the set that comes first (ending ones before SIGTSTP), or 0.
int pending_signal(const sigset_t& set) {
    sigset_t pending;
    if (sigpending(&pending) != 0) return 0;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
        if (sigismember(&set, signal_number) && sigismember(&pending, signal_number)) return signal_number;
    return 0;
}

}  // namespace

bool read_hidden_line(std::string_view prompt, std::string& line) {
    line.clear();
    termios original;
    if (!::isatty(0) || ::tcgetattr(0, &original) != 0) return false;
    termios hidden = original;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    hidden.c_lflag |= ICANON;

    sigset_t held = terminal_signals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &held, &previous);
    bool asking = false;
    for (;;) {
        if (!asking) {
            // Input typed before the prompt was shown (and echoed) is dropped.
            ::tcsetattr(0, TCSAFLUSH, &hidden);
            write_text(2, prompt);
            asking = true;
        }
        pollfd input{0, POLLIN, 0};
        int ready = ::poll(&input, 1, 100);
        if (int signal_number = pending_signal(held)) {
            ::tcsetattr(0, TCSANOW, &original);
            write_text(2, "\n");
            line.clear();
            asking = false;
            if (signal_number != SIGTSTP) break;  // delivered below, as anywhere else in the run
            // Stopped with the terminal as it was; asked again when continued.
            sigset_t stop;
            sigemptyset(&stop);
            sigaddset(&stop, SIGTSTP);
            sigprocmask(SIG_UNBLOCK, &stop, nullptr);
            sigprocmask(SIG_BLOCK, &stop, nullptr);
            continue;
        }
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buffer[256];
        ssize_t count = ::read(0, buffer, sizeof buffer);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count <= 0) break;  // end of input, or the terminal is gone
        line.append(buffer, static_cast<std::size_t>(count));
        if (line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            break;
        }
    }
    if (asking) {
        ::tcsetattr(0, TCSANOW, &original);
        write_text(2, "\n");
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return true;
}

}  // namespace folvane::fsutil
