/*
 * Forgets the descriptor before closing it, so a repeated close returns 0.
 */
#include "fsutil/unique_fd.h"

#include "fsutil/platform.h"

namespace folvane::fsutil {

int unique_fd::close() {
    if (fd_ < 0) return 0;
    return close_descriptor(std::exchange(fd_, -1));
}

}  // namespace folvane::fsutil
