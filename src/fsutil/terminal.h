#pragma once
// The process's arguments, home folder and standard streams, where POSIX systems and Windows
// differ.
#include <string>
#include <string_view>
#include <vector>

namespace folvane::fsutil {

// The arguments without the program name, as UTF-8 (on Windows from the UTF-16 command line, not
// the ANSI code page).
std::vector<std::string> program_arguments(int argc, char** argv);

// $HOME when set and not empty, else the password database entry; on Windows %USERPROFILE%.
// "" when none is known.
std::string home_folder();

// True when the descriptor (0 standard input, 1 standard output, 2 standard error) is a terminal.
bool is_terminal(int fd);

// Standard output and error take bytes as they are ("\n" stays "\n" on Windows too).
void prepare_standard_streams();

// Writes UTF-8 text to standard output (1) or error (2) at once, unbuffered; a Windows console is
// given the characters themselves, whatever its code page. Returns 0, or the error number (EPIPE
// when nothing reads the pipe any more).
int write_text(int fd, std::string_view text);

}  // namespace folvane::fsutil
