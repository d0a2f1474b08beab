#pragma once
// What an answer's header fields announce about the account's request limit, in the forms that
// services use: RateLimit-Limit / -Remaining / -Reset, the structured RateLimit and
// RateLimit-Policy fields, and X-RateLimit-Limit / -Remaining / -Reset.
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace folvane::service {

// `quota` requests in any `window` seconds.
struct rate_quota {
    long quota = 0;
    double window = 0;
    bool operator==(const rate_quota&) const = default;
};

struct announced_limit {
    std::vector<rate_quota> quotas;  // the policies whose window is said
    // The requests left and the seconds until they are renewed (both given, or neither), and how
    // many a renewal gives when that is said.
    std::optional<long> remaining;
    std::optional<double> reset;
    std::optional<long> limit;

    bool says_anything() const { return !quotas.empty() || remaining.has_value(); }
    bool operator==(const announced_limit&) const = default;
};

// A header field as received: its name (any letter case) and its value.
using header_field = std::pair<std::string, std::string>;

// Reads the fields of one answer; `answer_time` tells a reset given as a date (seconds since the
// epoch) from one given as seconds to wait. Values that cannot be read are left out; when several
// forms say how many requests are left, the lowest count counts.
announced_limit read_announced_limit(const std::vector<header_field>& fields, std::time_t answer_time);

// True for the names of the fields read above, so that only those need be kept while an answer
// arrives.
bool is_rate_limit_field(const std::string& name);

}  // namespace folvane::service
