/*
 * Works on file addresses purely as text: whether one is requested at all, the form it is sent in
 * and the file name it yields.
 */
#include "service/downloads.h"

namespace folvane::service {

bool is_fetchable_address(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme == "http" || scheme == "https";
}

std::string percent_encode_unsafe(std::string_view address) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(address.size());
    for (char c : address) {
        // Without the cast, a negative char would give a wrong table index. "%" is left alone, so
        // existing escapes are not encoded twice: "a b%20c" becomes "a%20b%20c".
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string request_address(const std::string& url) {
    // Without a "#", find gives npos and substr keeps the whole address.
    return percent_encode_unsafe(std::string_view(url).substr(0, url.find('#')));
}

std::string local_name(const std::string& url) {
    std::size_t slash = url.rfind('/');
    std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    std::size_t query = name.find('?');
    if (query != std::string::npos) name.erase(query);
    return name;
}

}  // namespace folvane::service
