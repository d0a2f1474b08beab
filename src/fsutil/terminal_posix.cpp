/*
 * Reads arguments, home folder and terminal state through POSIX calls, and writes text without a
 * buffer of its own. The password database is asked only when HOME is unset or empty.
 */
#include "fsutil/terminal.h"

#include <cerrno>
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include "fsutil/platform.h"

namespace folvane::fsutil {

std::vector<std::string> program_arguments(int argc, char** argv) {
    // With argc 0 both ends are argv, which gives an empty list.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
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
        // A buffer of 1024 bytes doubles up to 1 MiB; if that is still too small, the result is
        // empty.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr) return {};
        return found->pw_dir;
    }
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

void prepare_standard_streams() {}

// Straight to the descriptor: every line leaves at once, and its error is the write's own.
int write_text(int fd, std::string_view text) { return write_descriptor(fd, text.data(), text.size()); }

}  // namespace folvane::fsutil
