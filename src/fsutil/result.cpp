/*
 * Builds the one-line error report for a failed file operation, such as "Error: cannot read: a.txt
 * (reason)", with status 1 and errno values worded.
 */
#include "fsutil/result.h"

#include <system_error>

namespace folvane::fsutil {

failure file_failure(std::string_view what, const std::string& path, const std::string& reason) {
    failure f;
    f.status = 1;
    f.line = "Error: ";
    f.line.append(what).append(": ").append(path).append(" (").append(reason).append(")");
    return f;
}

std::string reason_of(int error_number) { return std::generic_category().message(error_number); }

}  // namespace folvane::fsutil
