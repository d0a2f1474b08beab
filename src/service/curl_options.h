#pragma once
// The libcurl options of the exporter's requests, and of the multi handle that carries them.
#include <curl/curl.h>

#include <string>

#include "service/curl_handles.h"
#include "service/downloads.h"

namespace folvane::service {

// Every request: address, time limits, redirects, compression, certificate checks, HTTP/2.
void set_request_options(CURL* easy, const std::string& address);
// An API request: https only, Basic credentials that never go to another host.
void set_api_options(CURL* easy, const std::string& user, const std::string& password);
// A download: http or https, the address sent as the article gave it; the conditions as request
// headers, kept in `headers` (which must outlive the request).
void set_download_options(CURL* easy, const download_conditions& conditions, header_list& headers);
// Multiplexing, and idle connections kept for `jobs` requests in flight.
void set_multi_options(CURLM* multi, int jobs);

}  // namespace folvane::service
