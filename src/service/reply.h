#pragma once
// What one request to the service finally brought, and the ticket that names a request.
#include <cstdint>
#include <string>

#include "fsutil/temp_file.h"

namespace folvane::service {

// No API answer is kept beyond this size (counted after decoding its Content-Encoding).
inline constexpr std::uint64_t answer_size_limit = std::uint64_t{256} << 20;
inline constexpr const char* answer_size_reason = "larger than 256 MiB";

// What one request finally brought, after any new attempts.
struct reply {
    bool transport_ok = false;  // an answer with a status arrived
    std::string error;          // the client's description when not
    long status = 0;
    bool too_large = false;     // an API answer passed the size limit; the transfer was ended
    int write_error = 0;        // a download's body could not be written (error number)
    std::string body;           // API answers with status 200
    fsutil::temp_file file;     // downloads: the body, for a status from 200 to 299
    // Downloads: 304 to a request that asked conditionally (the file in place is current), and
    // the final answer's validators ("" when it had none).
    bool not_modified = false;
    std::string etag;
    std::string last_modified;
};

using ticket = std::uint64_t;

}  // namespace folvane::service
