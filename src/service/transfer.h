#pragma once
// One request across its attempts: the record that libcurl's callbacks fill in while an attempt
// runs, and the reply it becomes.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "service/curl_handles.h"
#include "service/downloads.h"
#include "service/rate_limit_headers.h"
#include "service/reply.h"

namespace folvane::service {

using steady = std::chrono::steady_clock;

// A transfer fails when less than this arrives per second on average over the slow-transfer time.
inline constexpr std::uint64_t slow_bytes_per_second = 1024;

struct transfer {
    ticket id = 0;
    bool api = false;
    std::string address;
    download_conditions conditions;  // a download asked for conditionally
    header_list request_headers;     // the conditions as sent, while the transfer lasts
    easy_handle easy;  // while an attempt runs
    enum class phase { waiting, running, done } state = phase::waiting;
    int new_attempts = 0;
    steady::time_point not_before{};

    // The attempt under way.
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool answer_started = false;  // a status line has arrived
    steady::time_point last_arrival{};
    std::uint64_t received = 0;
    std::deque<std::pair<steady::time_point, std::uint64_t>> samples;  // for the average speed
    bool silent_too_long = false;
    bool too_slow = false;
    steady::time_point sent{};    // when the attempt started
    std::string retry_after;
    std::vector<header_field> limit_fields;  // what the answer announces of the account's limit
    std::time_t answer_time = 0;  // wall clock at the status line, for Retry-After and reset dates
    long body_status = -1;        // the status whose body is arriving, read at its first piece
    std::uint64_t unused_bytes = 0;
    bool unused_body_cut = false;  // ended early: the status stands as the answer
    bool failed_in_callback = false;

    reply result;

    void begin_attempt();
    // Time in which nobody listened for the attempt (the exporter busy elsewhere, or stopped) is
    // not the server's silence: the attempt's clocks move past the time `away` that ended `now`.
    void skip_time(steady::duration away, steady::time_point now);
};

// Points the handle's private pointer, error buffer and callbacks (headers, body, progress) at the
// transfer, which must stay where it is while the attempt runs.
void attach_transfer(CURL* easy, transfer& t);

// What went wrong in an attempt that brought no answer: the transfer's own limits, else libcurl's
// description.
std::string attempt_failure(const transfer& t, CURLcode code);

}  // namespace folvane::service
