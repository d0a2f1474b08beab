/*
 * Performs blocking GET requests with libcurl, collecting API bodies in a string and streaming
 * downloads to an open file. Each request resets the shared handle, sets the common options, adds
 * its own protocols and body callback, then runs the transfer and turns its outcome into a reply.
 * The handle, error text and silence clock are shared by the whole unit, so requests must run one
 * after another, between opening and closing.
 */
#include "service/http.h"

#include <curl/curl.h>

#include <chrono>

#include "service/build_constants.h"

namespace folvane::service {
namespace {

CURL* handle = nullptr;
char error_buffer[CURL_ERROR_SIZE];

// A transfer fails once nothing at all has arrived for this long.
constexpr auto silence_limit = std::chrono::seconds(300);
// Restarted for each request and moved on by each header or body callback; check_silence measures
// from it.
std::chrono::steady_clock::time_point last_arrival;
bool silent_too_long = false;

void note_arrival() { last_arrival = std::chrono::steady_clock::now(); }

size_t note_header(char*, size_t size, size_t count, void*) {
    note_arrival();
    return size * count;
}

// libcurl calls this even while no data comes, so a stalled transfer can still be ended. Data
// after 299 s restarts the count; at 300 s without any, the nonzero return aborts.
int check_silence(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    if (std::chrono::steady_clock::now() - last_arrival < silence_limit) return 0;
    silent_too_long = true;
    return 1;  // ends the transfer
}

size_t append_to_string(char* data, size_t size, size_t count, void* target) {
    note_arrival();
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct file_sink {
    std::FILE* out;
    bool failed;
};

size_t append_to_file(char* data, size_t size, size_t count, void* target) {
    note_arrival();
    auto* sink = static_cast<file_sink*>(target);
    size_t bytes = size * count;
    // An empty piece is no write failure: returning 0 here equals the count offered, so the
    // transfer goes on.
    if (bytes == 0) return 0;
    if (std::fwrite(data, 1, bytes, sink->out) != bytes) {
        sink->failed = true;
        return 0;  // anything but `bytes` ends the transfer
    }
    return bytes;
}

// Options shared by both kinds of request. curl_easy_reset keeps the live connections.
void common_options(const std::string& url) {
    // Without the reset, options of the last request would carry over, such as the API credentials
    // or a pointer to a sink that no longer exists.
    curl_easy_reset(handle);
    // Cleared so that perform never reports the text of an earlier failure.
    error_buffer[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer that receives nothing for 300 s has failed; a slow one that keeps receiving has not.
    note_arrival();
    silent_too_long = false;
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, note_header);
    // The progress callback, and with it the silence limit, runs only while this is 0.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, check_silence);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "folvane-export");
    if (ca_bundle[0] != '\0') {
        // The named file replaces the system store entirely, folder included.
        curl_easy_setopt(handle, CURLOPT_CAINFO, ca_bundle);
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
}

http_reply perform() {
    http_reply reply;
    CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
        // Checked first, since libcurl itself would only report an abort by callback.
        if (silent_too_long)
            reply.error = "Nothing received for 300 seconds";
        else
            reply.error = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        return reply;
    }
    reply.transport_ok = true;
    // An HTTP error such as 404 still counts as a completed transport; callers must check the
    // status too.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

}  // namespace

std::string percent_encode_unsafe(std::string_view address) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(address.size());
    for (char c : address) {
        auto byte = static_cast<unsigned char>(c);
        // A space becomes %20 and the UTF-8 bytes C3 A9 become %C3%A9. A "%" (0x25) stays, so an
        // address already encoded is not encoded twice.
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

void open_http() {
    if (handle) return;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    handle = curl_easy_init();
}

void close_http() {
    if (!handle) return;
    curl_easy_cleanup(handle);
    // Null marks the unit closed, so a second close does nothing and open_http can start afresh.
    handle = nullptr;
    curl_global_cleanup();
}

http_reply get_api(const std::string& url, const std::string& user, const std::string& password, std::string& body) {
    common_options(url);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(handle, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(handle, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    return perform();
}

http_reply get_download(const std::string& url, std::FILE* out, bool& write_failed) {
    common_options(url);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The address goes out as the article gave it, dot segments included.
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    // May live on the stack because perform returns only once the transfer has ended.
    file_sink sink{out, false};
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_to_file);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    http_reply reply = perform();
    write_failed = sink.failed;
    return reply;
}

}  // namespace folvane::service
