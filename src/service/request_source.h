#pragma once
// What the fetch-ahead needs of a connection: requests started, driven and collected by ticket.
// The session provides it for the real service; tests script one.
#include <functional>
#include <string>

#include "fsutil/temp_file.h"
#include "service/account_tree.h"
#include "service/downloads.h"
#include "service/reply.h"

namespace folvane::service {

struct session;

struct request_source {
    // Starts a GET of an endpoint.
    std::function<ticket(const std::string& endpoint)> request_api;
    // Starts a download, asked for with the conditions, whose body goes into `into`.
    std::function<ticket(const download_item& item, const download_conditions& conditions, fsutil::temp_file into)>
        request_download;
    // Requested and not yet done (those waiting to be tried again included).
    std::function<int()> in_flight;
    std::function<bool(ticket)> done;
    // Drives the requests until at least one more is done, or nothing is left to do.
    std::function<void()> wait;
    // The reply of a finished request; the ticket is used up.
    std::function<reply(ticket)> take;
    // Ends a request, whatever its state; what it wrote is removed.
    std::function<void(ticket)> cancel;
};

// The session's requests; it must outlive the record.
request_source requests_of(session& connection);

}  // namespace folvane::service
