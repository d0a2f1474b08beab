#pragma once
// The connection to the service: one libcurl multi handle driven on one thread, several transfers
// in flight, multiplexed over one connection per host where the server speaks HTTP/2. Busy answers
// are tried again here; what the transfers bring is returned as values.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fsutil/temp_file.h"

namespace folvane::service {

using steady = std::chrono::steady_clock;

struct session_settings {
    std::string account;   // the account name: the left-most label of the host
    std::string user;      // Basic credentials, sent to the account's host only
    std::string password;
    int jobs = 8;  // requests in flight at most (connections are kept for that many per host)
    // Receives each announcement of a new attempt ("Warn: Status 429, trying again in 2 s: ...").
    std::function<void(const std::string&)> notice;
};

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
};

using ticket = std::uint64_t;

// The client's description of a transport failure without the figures that vary from run to run
// (how long the attempt took, how many bytes had arrived).
std::string steady_description(std::string_view text);

// The wait in whole seconds that a Retry-After value asks for: delay-seconds, or an HTTP date
// counted from `answer_time` (a date already past: 0); -1 when the value is not a valid one.
long retry_after_seconds(const std::string& value, std::time_t answer_time);

struct transfer;

struct session {
    explicit session(session_settings settings);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // The address of an endpoint, as requested.
    std::string api_address(const std::string& endpoint) const;

    // Starts a GET of an endpoint with the credentials.
    ticket request_api(const std::string& endpoint);
    // Starts a GET of an address (as sent) without credentials; a body with a status from 200 to
    // 299 goes into `into`.
    ticket request_download(const std::string& address, fsutil::temp_file into);

    // Requested and not yet done (those waiting to be tried again included).
    int in_flight() const;
    bool done(ticket id) const;
    // Drives the transfers until at least one more is done, or nothing is left to do.
    void wait();
    // The reply of a finished request; the ticket is used up.
    reply take(ticket id);
    // Ends a request, whatever its state; what it wrote is removed.
    void cancel(ticket id);

    // New attempts made so far.
    long retries() const { return retries_; }

private:
    void on_done(transfer& t, int code);
    void start_due();
    void start(transfer& t);
    std::chrono::milliseconds next_wakeup() const;

    session_settings settings_;
    std::string base_;
    void* multi_ = nullptr;                // CURLM*
    std::vector<void*> spare_handles_;     // CURL* kept for reuse
    std::map<ticket, std::unique_ptr<transfer>> transfers_;
    ticket next_ticket_ = 1;
    long retries_ = 0;
    int finished_since_wait_ = 0;
    // A busy answer to an API request holds back every new API request until then; after it, API
    // requests go out one at a time again, one more at once after each answer that was not busy.
    steady::time_point api_hold_until_{};
    int api_at_once_ = most_at_once;
    static constexpr int most_at_once = 64;
};

}  // namespace folvane::service
