#pragma once
// What the exporter prints: one line at a time, flushed at once, UTF-8, "\n" at the end.
// Standard output carries the specified lines; standard error what depends on timing.
#include <string>
#include <string_view>

#include "fsutil/result.h"

namespace folvane::exporting {

// Thrown after the stop message has been printed; main turns it into the exit status.
struct run_stop {
    int status;
};

// A line on standard output.
void say(std::string_view line);

// A line on standard error (new attempts, the closing summary).
void notice(std::string_view line);

// Prints the failure's line and ends the run with its status.
[[noreturn]] void stop(const fsutil::failure& reason);
[[noreturn]] void stop(int status, std::string_view line);

// The line as a terminal is given it: control characters (U+0000 to U+001F, U+007F, U+0080 to
// U+009F) as "\x" and two lower-case hex digits, so that a text from the service cannot steer the
// terminal. Everything else stays as it is.
std::string shown_on_terminal(std::string_view line);

}  // namespace folvane::exporting
