#pragma once
// A write that finds the disk full may fit once what the run keeps on it for later is let go: then
// it stops where a run that keeps nothing for later would stop, not earlier.
#include <functional>

#include "fsutil/result.h"

namespace folvane::fsutil {

// Lets go of what waits on the disk for later; true when anything went.
using make_room = std::function<bool()>;

// Does `write`, and once more when it failed and room was made. `write` must be one that may be
// done again (it writes whole files in place).
template <class Write>
result with_room(const make_room& room, Write&& write) {
    result first = write();
    if (!first || !room || !room()) return first;
    return write();
}

}  // namespace folvane::fsutil
