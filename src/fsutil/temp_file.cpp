#include "fsutil/temp_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "fsutil/folder_calls.h"
#include "fsutil/paths.h"
#include "fsutil/platform.h"

namespace folvane::fsutil {

namespace {

// What a signal handler must remove. A handler cannot be handed a context, so this table is the
// one piece of process-wide state here: fixed buffers, so that the handler never touches memory
// that is being freed, and whose pages only exist once used.
constexpr int slot_count = 1024;
constexpr std::size_t slot_path_size = 4096;
enum slot_state : int { slot_free = 0, slot_filling = 1, slot_file = 2, slot_folder = 3, slot_tree = 4 };
std::atomic<int> slot_states[slot_count];
char slot_paths[slot_count][slot_path_size];

// Returns the slot, or -1 when the table is full or the path longer than any the system takes.
int remember(const std::string& path, slot_state kind) {
    if (path.size() >= slot_path_size) return -1;
    for (int i = 0; i < slot_count; ++i) {
        int expected = slot_free;
        if (!slot_states[i].compare_exchange_strong(expected, slot_filling)) continue;
        std::memcpy(slot_paths[i], path.c_str(), path.size() + 1);
        slot_states[i].store(kind);
        return i;
    }
    return -1;
}

void forget(int& slot) {
    if (slot >= 0) slot_states[slot].store(slot_free);
    slot = -1;
}

void remove_remembered() {
    for (int i = 0; i < slot_count; ++i)
        if (slot_states[i].load() == slot_file) remove_file_now(slot_paths[i]);
    for (int i = 0; i < slot_count; ++i)
        if (slot_states[i].load() == slot_tree) remove_tree_in_handler(slot_paths[i]);
    for (int i = 0; i < slot_count; ++i)
        if (slot_states[i].load() == slot_folder) remove_empty_folder_now(slot_paths[i]);
}

#ifdef _WIN32
BOOL WINAPI on_console_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    remove_remembered();
    // The process ends here; its status follows the POSIX convention for SIGINT.
    ExitProcess(128 + SIGINT);
    return TRUE;
}
#else
void on_signal(int signal_number) {
    int saved = errno;
    remove_remembered();
    // Ended by the signal itself, so that a calling shell sees the interruption (status 128 + n).
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    errno = saved;
}
#endif

std::string random_suffix() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device source;
    std::string suffix;
    for (int i = 0; i < 8; ++i) suffix += letters[source() % (sizeof letters - 1)];
    return suffix;
}

int close_file(temp_file& file) {
    if (file.fd < 0) return 0;
    int error = close_descriptor(file.fd);
    file.fd = -1;
    return error;
}

}  // namespace

temp_file::temp_file(temp_file&& other) noexcept
    : path(std::move(other.path)), fd(other.fd), cleanup_slot(other.cleanup_slot), size(other.size) {
    other.path.clear();
    other.fd = -1;
    other.cleanup_slot = -1;
    other.size = 0;
}

temp_file& temp_file::operator=(temp_file&& other) noexcept {
    if (this != &other) {
        discard_temp_file(*this);
        path = std::move(other.path);
        fd = other.fd;
        cleanup_slot = other.cleanup_slot;
        size = other.size;
        other.path.clear();
        other.fd = -1;
        other.cleanup_slot = -1;
        other.size = 0;
    }
    return *this;
}

temp_file::~temp_file() { discard_temp_file(*this); }

int create_temp_file(const std::string& directory, std::string_view prefix, temp_file& out) {
    discard_temp_file(out);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = join(directory, std::string(prefix) + random_suffix());
        // Known before the file exists, so that an interruption in between leaves nothing.
        int slot = remember(path, slot_file);
        // The table full: not made at all rather than left behind by an interruption.
        if (slot < 0 && path.size() < slot_path_size) return EMFILE;
        int error = 0;
        int fd = create_new_file(path, error);
        if (fd >= 0) {
            out.path = std::move(path);
            out.fd = fd;
            out.cleanup_slot = slot;
            out.size = 0;
            return 0;
        }
        forget(slot);
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

int write_temp_file(temp_file& file, const char* data, std::size_t size) {
    if (file.fd < 0) return EBADF;
    int error = write_descriptor(file.fd, data, size);
    if (error == 0) file.size += size;
    return error;
}

int close_temp_file(temp_file& file) { return close_file(file); }

int commit_temp_file(temp_file& file, const std::string& target) {
    int error = close_file(file);
    if (error == 0) error = replace_file(file.path, target);
    if (error == EXDEV) {
        // Kept aside on another file system: copy it beside the target, then rename that.
        temp_file beside;
        error = create_temp_file(split_last(target).first, ".folvane-download-", beside);
        if (error == 0) error = copy_file_contents(file.path, beside.fd);
        if (error == 0) error = commit_temp_file(beside, target);
        discard_temp_file(file);
        return error;
    }
    if (error == 0) {
        forget(file.cleanup_slot);
        file.path.clear();
        file.size = 0;
        return 0;
    }
    discard_temp_file(file);
    return error;
}

void discard_temp_file(temp_file& file) {
    close_file(file);
    if (!file.path.empty()) remove_file_now(file.path.c_str());
    forget(file.cleanup_slot);
    file.path.clear();
    file.size = 0;
}

temp_folder::temp_folder(temp_folder&& other) noexcept
    : path(std::move(other.path)), cleanup_slot(other.cleanup_slot), whole_tree(other.whole_tree) {
    other.path.clear();
    other.cleanup_slot = -1;
}

temp_folder& temp_folder::operator=(temp_folder&& other) noexcept {
    if (this != &other) {
        discard_temp_folder(*this);
        path = std::move(other.path);
        cleanup_slot = other.cleanup_slot;
        whole_tree = other.whole_tree;
        other.path.clear();
        other.cleanup_slot = -1;
    }
    return *this;
}

temp_folder::~temp_folder() { discard_temp_folder(*this); }

namespace {

int create_folder_of(const std::string& directory, std::string_view prefix, slot_state kind, temp_folder& out) {
    discard_temp_folder(out);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = join(directory, std::string(prefix) + random_suffix());
        int slot = remember(path, kind);
        if (slot < 0 && path.size() < slot_path_size) return EMFILE;
        int error = create_private_folder(path);
        if (error == 0) {
            out.path = std::move(path);
            out.cleanup_slot = slot;
            out.whole_tree = kind == slot_tree;
            return 0;
        }
        forget(slot);
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

}  // namespace

int create_temp_folder(const std::string& directory, std::string_view prefix, temp_folder& out) {
    return create_folder_of(directory, prefix, slot_folder, out);
}

int create_temp_tree(const std::string& directory, std::string_view prefix, temp_folder& out) {
    return create_folder_of(directory, prefix, slot_tree, out);
}

void release_temp_folder(temp_folder& folder) {
    forget(folder.cleanup_slot);
    folder.path.clear();
}

void retarget_temp_folder(temp_folder& folder, const std::string& path) {
    bool tree = folder.whole_tree;
    forget(folder.cleanup_slot);
    folder.path = path;
    folder.cleanup_slot = remember(path, tree ? slot_tree : slot_folder);
}

void discard_temp_folder(temp_folder& folder) {
    if (!folder.path.empty()) remove_tree_now(folder.path);
    forget(folder.cleanup_slot);
    folder.path.clear();
}

void remove_temporaries_on_interrupt() {
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_interrupt, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal_number);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
#endif
}

}  // namespace folvane::fsutil
