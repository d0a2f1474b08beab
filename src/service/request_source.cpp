/*
 * Wraps a session's calls in function objects that share one captured pointer, so copies of the
 * record all drive the same session.
 */
#include "service/request_source.h"

#include <utility>

#include "service/downloads.h"
#include "service/session.h"

namespace folvane::service {

request_source requests_of(session& connection) {
    session* s = &connection;
    return request_source{
        [s](const std::string& endpoint) { return s->request_api(endpoint); },
        [s](const download_item& item, const download_conditions& conditions, fsutil::temp_file into) {
            // An item's URL is first turned into a request address, whereas an endpoint is passed
            // on unchanged.
            return s->request_download(request_address(item.url), conditions, std::move(into));
        },
        [s] { return s->in_flight(); },
        [s](ticket id) { return s->done(id); },
        [s] { s->wait(); },
        [s](ticket id) { return s->take(id); },
        [s](ticket id) { s->cancel(id); },
    };
}

}  // namespace folvane::service
