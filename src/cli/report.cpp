/*
 * Writes each line and its newline in one flushed call; stop prints its message before throwing
 * the exit status.
 */
#include "cli/report.h"

#include <cstdio>
#include <string>

namespace folvane::cli {

void say(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void stop(int status, std::string_view line) {
    say(line);
    throw run_stop{status};
}

}  // namespace folvane::cli
