#include "service/curl_options.h"

#include <new>

#include "service/build_constants.h"

namespace folvane::service {

void set_request_options(CURL* easy, const std::string& address) {
    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "folvane-export");
    // Requests wait for a connection that is being opened to the same host, so that HTTP/2
    // carries them all over one connection instead of opening one each.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (ca_bundle[0] != '\0') {
        // The named file replaces the system store entirely, folder included.
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_bundle);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
#ifdef _WIN32
        // A private CA carries no revocation data; Windows would refuse every server it signed.
        curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
    }
}

void set_api_options(CURL* easy, const std::string& user, const std::string& password) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, password.c_str());
    // The credentials never go to another host, redirects included.
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
}

void set_download_options(CURL* easy, const download_conditions& conditions, header_list& headers) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The address goes out as the article gave it, dot segments included.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    headers.reset();
    auto add = [&](const std::string& line) {
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (longer == nullptr) throw std::bad_alloc();
        static_cast<void>(headers.release());
        headers.reset(longer);
    };
    if (!conditions.if_none_match.empty()) add("If-None-Match: " + conditions.if_none_match);
    if (!conditions.if_modified_since.empty()) add("If-Modified-Since: " + conditions.if_modified_since);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
}

void set_multi_options(CURLM* multi, int jobs) {
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    // Enough idle connections kept for the API host and the files' hosts, each as busy as it gets
    // over HTTP/1.1; libcurl's default follows the number of transfers at the moment and would
    // close connections that are needed again a moment later.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(2 * jobs + 4));
}

}  // namespace folvane::service
