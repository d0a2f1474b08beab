#pragma once
// Busy services: which attempts are made again and after what wait, and whether the wait holds
// back every API request (which then go as service/pacing.h says). Decisions only: the caller
// supplies what an attempt brought and the time, and acts.
#include <chrono>
#include <ctime>
#include <string>

namespace folvane::service {

using steady = std::chrono::steady_clock;

inline constexpr int most_new_attempts = 5;
// A wait asked for beyond this is not waited for: that answer is final at once.
inline constexpr long longest_wait_seconds = 120;
// The waits before the 1st to 5th new attempt when the answer names none.
inline constexpr long backoff_seconds[most_new_attempts] = {1, 2, 4, 8, 16};

// 429, 502, 503 and 504: the service asks to be asked again later.
bool is_busy_status(long status);

// The wait in whole seconds that a Retry-After value asks for: delay-seconds, or an HTTP date
// counted from `answer_time` (a date already past: 0); -1 when the value is not a valid one.
long retry_after_seconds(const std::string& value, std::time_t answer_time);

// How one attempt ended, as far as trying again goes.
struct attempt_end {
    bool answered = false;        // a complete answer with a status arrived
    long status = 0;
    bool no_answer = false;       // the connection ended before any part of an answer came
    std::string retry_after;      // the answer's Retry-After, as sent ("" when none)
    std::time_t answer_time = 0;  // wall clock at its status line, for Retry-After dates
};

struct retry_plan {
    bool again = false;                // else the attempt's end is the request's reply
    long seconds = 0;                  // the wait, as announced
    std::chrono::milliseconds wait{};  // the wait kept
    std::string reason;                // "Status 503" or "No answer"
    bool holds_api = false;            // every new API request waits as long
};

// Whether and when a request is made again, `new_attempts` having been made already. A back-off
// second lasts `backoff_second` (the test build shortens it; what is announced stays the same).
retry_plan plan_retry(const attempt_end& end, bool api, int new_attempts, std::chrono::milliseconds backoff_second);

// "Warn: Status 429, trying again in 2 s: " + address.
std::string retry_notice(const retry_plan& plan, const std::string& address);

}  // namespace folvane::service
