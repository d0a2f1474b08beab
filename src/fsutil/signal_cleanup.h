#pragma once
// What a signal must not leave behind: the temporary files and folders that exist at the moment,
// removed by the handler before the process ends the way the signal would end it.
#include <atomic>
#include <string>

namespace folvane::fsutil {

// How a signal removes a registered path.
enum class cleanup_kind {
    file,
    folder,  // removed only when empty: what it holds is registered on its own
    tree,    // removed with everything inside (a tree built aside, then put in place whole)
};

// One path that a signal would remove, from registration until release. A handler cannot be
// handed a context, so the paths live in one process-wide table.
class signal_cleanup_entry {
public:
    signal_cleanup_entry() = default;
    signal_cleanup_entry(signal_cleanup_entry&& other) noexcept;
    signal_cleanup_entry& operator=(signal_cleanup_entry&& other) noexcept;
    signal_cleanup_entry(const signal_cleanup_entry&) = delete;
    signal_cleanup_entry& operator=(const signal_cleanup_entry&) = delete;
    ~signal_cleanup_entry() { release(); }

    // The path is no business of a signal any more (it was removed or put in place).
    void release();

private:
    friend int register_for_signal_cleanup(const std::string& path, cleanup_kind kind, signal_cleanup_entry& out);
    std::atomic<int>* state_ = nullptr;
};

// Registers a path, before it is created, so that an interruption in between leaves nothing. Returns 0, or ENAMETOOLONG for a path longer than a
// slot holds (no system takes such a path either). The table grows as needed: it never refuses
// for lack of room (std::bad_alloc when there is no memory at all).
int register_for_signal_cleanup(const std::string& path, cleanup_kind kind, signal_cleanup_entry& out);

// Makes SIGINT, SIGTERM and SIGHUP (on Windows the console's interrupt) remove every registered
// file and folder, then end the process as the signal would: exit status 128 + the signal number.
// A closed pipe does not raise SIGPIPE here: the write reports EPIPE, and the caller ends the run
// with end_as_signalled.
void remove_temporaries_on_interrupt();

// Removes every registered file and folder, then ends the process as the signal would have.
[[noreturn]] void end_as_signalled(int signal_number);

// The signal number of a closed pipe (13 also where the system has no such signal).
int broken_pipe_signal();

// Removes every registered file, then every tree, then every folder. Safe inside a signal handler.
void remove_registered_now();

}  // namespace folvane::fsutil
