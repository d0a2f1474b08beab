#pragma once
// The connection to the service: one libcurl multi handle driven on one thread, several transfers
// in flight, multiplexed over one connection per host where the server speaks HTTP/2. Busy answers
// are tried again here; what the transfers bring is returned as values.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsutil/temp_file.h"
#include "service/curl_handles.h"
#include "service/downloads.h"
#include "service/pacing.h"
#include "service/reply.h"
#include "service/retry_policy.h"

namespace folvane::service {

struct session_settings {
    std::string account;   // the account name: the left-most label of the host
    std::string user;      // Basic credentials, sent to the account's host only
    std::string password;
    int jobs = 8;  // requests in flight at most (connections are kept for that many per host)
    // Receives each announcement of a new attempt ("Warn: Status 429, trying again in 2 s: ...").
    std::function<void(const std::string&)> notice;
};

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
    // Starts a GET of an address (as sent) without credentials, with the conditions as request
    // headers; a body with a status from 200 to 299 goes into `into`.
    ticket request_download(const std::string& address, const download_conditions& conditions,
                            fsutil::temp_file into);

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
    // Bytes of answer bodies received so far, every attempt counted.
    std::uint64_t received() const { return received_; }

private:
    ticket add(std::unique_ptr<transfer> t);
    void on_done(transfer& t, CURLcode code);
    void note_api_end(const transfer& t, const attempt_end& end, const retry_plan& plan, steady::time_point now);
    void start_due();
    void start(transfer& t);
    void put_back_handle(transfer& t);
    int api_running() const;
    std::chrono::milliseconds next_wakeup() const;
    void skip_time_away(steady::duration away);

    session_settings settings_;
    std::string base_;
    // Declared before what it carries, so that it goes last.
    multi_handle multi_;
    std::vector<easy_handle> spare_handles_;  // kept for reuse
    std::map<ticket, std::unique_ptr<transfer>> transfers_;
    ticket next_ticket_ = 1;
    long retries_ = 0;
    std::uint64_t received_ = 0;
    int finished_since_wait_ = 0;
    api_pacing pacing_;
    steady::time_point left_{};  // when the last wait returned to the walk
};

}  // namespace folvane::service
