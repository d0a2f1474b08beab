#pragma once
// Console output and the orderly end of a run.
#include <string_view>

namespace folvane::cli {

// Thrown after the stop message has been printed; main turns it into the exit status.
struct run_stop {
    int status;
};

// Writes one line (UTF-8) to standard output and flushes it at once.
void say(std::string_view line);

// Prints the message line and ends the run with the given exit status.
[[noreturn]] void stop(int status, std::string_view line);

}  // namespace folvane::cli
