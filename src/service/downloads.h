#pragma once
// The addresses of content downloads: which are fetched, how they are sent, their local names.
#include <string>
#include <string_view>

namespace folvane::service {

// What a download request asks conditionally: the validators of the file already in place, sent
// as If-None-Match and If-Modified-Since (none: a request in full).
struct download_conditions {
    std::string if_none_match;
    std::string if_modified_since;

    bool any() const { return !if_none_match.empty() || !if_modified_since.empty(); }
    bool operator==(const download_conditions&) const = default;
};

// Only http and https addresses are fetched (the scheme compared without regard to letter case).
bool is_fetchable_address(std::string_view url);

// Controls, spaces and bytes outside ASCII percent-encoded (UTF-8 bytes as they are); the rest as given.
std::string percent_encode_unsafe(std::string_view address);

// The address as sent: without its fragment, controls, spaces and non-ASCII bytes percent-encoded.
std::string request_address(const std::string& url);

// The local file name: the part after the last "/" of the whole address, cut before the first "?"
// after it, nothing decoded (the caller makes it safe as a path component).
std::string local_name(const std::string& url);

}  // namespace folvane::service
