#pragma once
// How every layer below the command line reports a reason to stop: as a value, never by printing.
#include <optional>
#include <string>
#include <string_view>

namespace folvane::fsutil {

// A reason to end the run: the message line as printed and the exit status.
struct failure {
    int status = 1;
    std::string line;
};

// nullopt when the operation was done.
using result = std::optional<failure>;

// "Error: " + what + ": " + path + " (" + reason + ")", status 1.
failure file_failure(std::string_view what, const std::string& path, const std::string& reason);

// The system's text for an error number ("No space left on device").
std::string reason_of(int error_number);

}  // namespace folvane::fsutil
