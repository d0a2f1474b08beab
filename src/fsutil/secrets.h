#pragma once
// What looking up credentials needs from the system, where POSIX systems and Windows differ: the
// environment, whether other users may read a file, and a line typed without echo.
#include <string>
#include <string_view>

namespace folvane::fsutil {

// The variable's value as UTF-8 (on Windows from the UTF-16 environment, not the ANSI code page);
// "" when it is not set.
std::string environment_variable(const std::string& name);

// True when users other than the file's owner may read it: on POSIX systems its group or others
// have the read permission; on Windows its access list lets someone other than the owner, the
// system and the administrators read it (or it has no access list at all). False when the file
// cannot be examined.
bool others_can_read(const std::string& path);

// Writes the prompt on standard error and reads one line from standard input, which must be a
// terminal (on Windows a console), with the echo off; the terminal is set back as it was before
// this returns, and also when a signal (Ctrl-C) ends the process meanwhile. Without the line
// break; "" at the end of input. False, with nothing written, when standard input cannot be read
// that way.
bool read_hidden_line(std::string_view prompt, std::string& line);

}  // namespace folvane::fsutil
