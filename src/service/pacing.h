#pragma once
// When the next API request may go, from what the service's answers said so far: the holds after
// busy answers, the limit its header fields announce, and, when it announces none, the rate it
// allowed between two busy answers. The caller supplies every time; nothing here reads a clock.
#include <chrono>
#include <vector>

#include "service/rate_limit_headers.h"

namespace folvane::service {

using pace_time = std::chrono::steady_clock::time_point;

// The most API requests that the ramp ever allows at once.
inline constexpr int most_api_at_once = 64;

// An announced quota kept as a bucket (virtual scheduling): `next` is when it is empty again.
struct quota_bucket {
    rate_quota quota;
    pace_time next{};
};

struct api_pacing {
    // After a busy answer: nothing before `hold_until`, then one at a time, one more after each
    // answer that is not busy.
    pace_time hold_until{};
    int at_once = most_api_at_once;

    // Learned from busy answers: `rate` requests a second (0 while unknown), growing from
    // `rate_since`, faster below the rate that met the last busy answer (`ceiling`); and the
    // answers counted since the busy answer that began the current round.
    double rate = 0;
    double ceiling = 0;
    pace_time rate_since{};
    bool busy_seen = false;
    pace_time round_began{};
    long accepted_in_round = 0;

    // Announced: the buckets of the quotas, and the requests left until `budget_until` (-1: not
    // said). Once that passes, `renewed` requests at most (one when the limit is not said) may go
    // until an answer tells more.
    std::vector<quota_bucket> buckets;
    long budget = -1;
    pace_time budget_until{};
    long renewed = 1;
    long started_since_renewal = 0;

    bool started_any = false;
    pace_time last_start{};
};

// The earliest time at which one more API request may start while `running` are in flight;
// `now` (or earlier) when it may start at once, pace_time::max() when it has to wait for an answer.
pace_time next_api_start(const api_pacing& pacing, pace_time now, int running);

// An API request starts (or starts again) now.
void note_api_start(api_pacing& pacing, pace_time now);

struct api_answer {
    pace_time sent;      // when the request that got it went out
    pace_time arrived;
    bool busy = false;   // 429 or 503: the service limits the account
    // Until when every new API request is held back (a busy answer that is tried again); earlier
    // than `arrived` for none.
    pace_time hold_until{};
    announced_limit announced;
    int still_running = 0;  // other API requests in flight when it arrived
};

void note_api_answer(api_pacing& pacing, const api_answer& answer);

}  // namespace folvane::service
