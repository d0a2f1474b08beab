#include "fsutil/signal_cleanup.h"

#include <csignal>

#include <unistd.h>

namespace folvane::fsutil {

namespace {

void on_signal(int signal_number) { end_as_signalled(signal_number); }

}  // namespace

void remove_temporaries_on_interrupt() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal_number);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
    // The write to a closed pipe reports EPIPE instead: the run then ends through the same
    // clean-up, and a connection that the server closes can never end it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void end_as_signalled(int signal_number) {
    remove_registered_now();
    // Ended by the signal itself, so that a calling shell sees the interruption (status 128 + n).
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigemptyset(&fatal.sa_mask);
    sigaction(signal_number, &fatal, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

int broken_pipe_signal() { return SIGPIPE; }

}  // namespace folvane::fsutil
