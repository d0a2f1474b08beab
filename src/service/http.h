#pragma once
// The one libcurl handle that carries every request of a run, so connections are kept alive.
#include <cstdio>
#include <string>
#include <string_view>

namespace folvane::service {

struct http_reply {
    bool transport_ok = false;
    std::string error;  // the client's description of a transport failure
    long status = 0;    // final HTTP status
};

// Controls, spaces and bytes outside ASCII percent-encoded (UTF-8 bytes as they are); the rest as given.
std::string percent_encode_unsafe(std::string_view address);

// Creates the handle (and libcurl's global state); called once before the first request.
void open_http();
// Releases the handle; safe to call when it was never opened.
void close_http();

// GET over https with Basic credentials; redirects are followed over https only and the
// credentials never go to another host. The body is appended to `body`.
http_reply get_api(const std::string& url, const std::string& user, const std::string& password, std::string& body);

// GET over http or https without credentials, the body decoded by its Content-Encoding and
// streamed into `out`. A write failure ends the transfer and sets `write_failed`.
http_reply get_download(const std::string& url, std::FILE* out, bool& write_failed);

}  // namespace folvane::service
