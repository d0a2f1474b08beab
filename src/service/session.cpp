#include "service/session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <deque>
#include <new>
#include <string_view>

#include "service/build_constants.h"
#include "service/client.h"
#include "service/downloads.h"

namespace folvane::service {

namespace {

constexpr int most_new_attempts = 5;
constexpr long longest_wait_seconds = 120;
constexpr long backoff_seconds[most_new_attempts] = {1, 2, 4, 8, 16};
constexpr std::uint64_t slow_bytes_per_second = 1024;
// The body of an answer that is not used (an error page) is read up to this size, so that the
// connection can serve the next request; beyond it the transfer ends, with the status kept.
constexpr std::uint64_t unused_body_limit = std::uint64_t{1} << 20;

bool is_busy_status(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// Failures in which the connection ended before any part of an answer came.
bool is_no_answer(CURLcode code) {
    switch (code) {
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool starts_without_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

// One request, across its attempts.
struct transfer {
    session* owner = nullptr;
    ticket id = 0;
    bool api = false;
    std::string address;
    CURL* easy = nullptr;
    enum class phase { waiting, running, done } state = phase::waiting;
    int new_attempts = 0;
    steady::time_point not_before{};

    // The attempt under way.
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool answer_started = false;  // a status line has arrived
    steady::time_point last_arrival{};
    std::uint64_t received = 0;
    std::deque<std::pair<steady::time_point, std::uint64_t>> samples;  // for the average speed
    bool silent_too_long = false;
    bool too_slow = false;
    std::string retry_after;
    std::time_t answer_time = 0;  // wall clock at the status line, for Retry-After dates
    long body_status = -1;        // the status whose body is arriving, read at its first piece
    std::uint64_t unused_bytes = 0;
    bool unused_body_cut = false;  // ended early: the status stands as the answer
    bool failed_in_callback = false;

    reply result;

    void begin_attempt() {
        error_buffer[0] = '\0';
        answer_started = false;
        last_arrival = steady::now();
        received = 0;
        samples.clear();
        samples.emplace_back(last_arrival, 0);
        silent_too_long = false;
        too_slow = false;
        retry_after.clear();
        answer_time = 0;
        body_status = -1;
        unused_bytes = 0;
        unused_body_cut = false;
        result.body.clear();
        result.too_large = false;
        result.write_error = 0;
    }
};

namespace {

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<transfer*>(user);
    std::string_view line(data, size * count);
    t->last_arrival = steady::now();
    if (starts_without_case(line, "http/")) {
        // Each response of a redirect chain starts afresh; only the last one's headers count.
        t->answer_started = true;
        t->retry_after.clear();
        t->answer_time = std::time(nullptr);
        t->body_status = -1;
        t->unused_bytes = 0;
    } else if (starts_without_case(line, "retry-after:")) {
        t->retry_after = std::string(trimmed(line.substr(12)));
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<transfer*>(user);
    size_t bytes = size * count;
    t->last_arrival = steady::now();
    t->received += bytes;
    if (t->body_status < 0) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->body_status = status;
    }
    bool used = t->api ? t->body_status == 200 : t->body_status >= 200 && t->body_status <= 299;
    if (!used) {
        // Only an answer that will be used is kept; an error page that never ends is cut short.
        t->unused_bytes += bytes;
        if (t->unused_bytes <= unused_body_limit) return bytes;
        t->unused_body_cut = true;
        return 0;
    }
    try {
        if (t->api) {
            if (t->result.body.size() + bytes > answer_size_limit) {
                t->result.too_large = true;
                return 0;  // anything but `bytes` ends the transfer
            }
            t->result.body.append(data, bytes);
            return bytes;
        }
        int error = t->result.file.write(data, bytes);
        if (error != 0) {
            t->result.write_error = error;
            return 0;
        }
        return bytes;
    } catch (const std::bad_alloc&) {
        // Not through libcurl's C frames: noted here and raised again once the transfer is done.
        t->failed_in_callback = true;
        return 0;
    }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<transfer*>(user);
    steady::time_point now = steady::now();
    if (now - t->last_arrival >= std::chrono::seconds(transfer_silence_seconds)) {
        t->silent_too_long = true;
        return 1;  // ends the transfer
    }
    // The average over the last window, from samples about a three-hundredth of it apart.
    const auto window = std::chrono::seconds(slow_transfer_seconds);
    if (now - t->samples.back().first >= window / 300) t->samples.emplace_back(now, t->received);
    while (t->samples.size() > 1 && t->samples[1].first <= now - window) t->samples.pop_front();
    const auto& [since, bytes_then] = t->samples.front();
    if (since <= now - window) {
        double seconds = std::chrono::duration<double>(now - since).count();
        if (static_cast<double>(t->received - bytes_then) < seconds * slow_bytes_per_second) {
            t->too_slow = true;
            return 1;
        }
    }
    return 0;
}

}  // namespace

std::string steady_description(std::string_view text) {
    // libcurl says how long an attempt took and how much had arrived ("... after 31 ms: ...",
    // "... after 30001 milliseconds with 0 bytes received"): figures that differ from run to run
    // and would make the printed lines differ with them.
    auto digits_at = [&](std::size_t at) {
        std::size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        return end;
    };
    auto follows = [&](std::size_t at, std::string_view word) { return text.substr(at, word.size()) == word; };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (follows(i, " after ")) {
            std::size_t end = digits_at(i + 7);
            if (end > i + 7) {
                if (follows(end, " milliseconds")) end += 13;
                else if (follows(end, " ms")) end += 3;
                else end = 0;
                if (end != 0) {
                    i = end;
                    continue;
                }
            }
        }
        if (follows(i, " with ")) {
            std::size_t end = digits_at(i + 6);
            if (end > i + 6) {
                if (follows(end, " out of ")) end = digits_at(end + 8);
                if (follows(end, " bytes received")) {
                    i = end + 15;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

long retry_after_seconds(const std::string& value, std::time_t answer_time) {
    if (value.empty()) return -1;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Anything beyond ten digits is far beyond the longest wait anyway.
        if (value.size() > 10) return longest_wait_seconds + 1;
        return std::stol(value);
    }
    std::time_t date = curl_getdate(value.c_str(), nullptr);
    if (date == -1) return -1;
    // Dates have whole seconds; a date already past asks for no wait.
    double seconds = std::difftime(date, answer_time);
    if (seconds <= 0) return 0;
    return seconds > 1e9 ? longest_wait_seconds + 1 : static_cast<long>(seconds);
}

namespace {

void set_common_options(CURL* easy, transfer& t) {
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(easy, CURLOPT_URL, t.address.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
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

}  // namespace

session::session(session_settings settings) : settings_(std::move(settings)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    base_ = base_url(settings_.account);
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) throw std::bad_alloc();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    // Enough idle connections kept for the API host and the files' hosts, each as busy as it gets
    // over HTTP/1.1; libcurl's default follows the number of transfers at the moment and would
    // close connections that are needed again a moment later.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(2 * settings_.jobs + 4));
    multi_ = multi;
}

session::~session() {
    while (!transfers_.empty()) cancel(transfers_.begin()->first);
    for (void* easy : spare_handles_) curl_easy_cleanup(static_cast<CURL*>(easy));
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
    curl_global_cleanup();
}

std::string session::api_address(const std::string& endpoint) const {
    // IDs come from the service and may hold spaces or other bytes that an address cannot carry.
    return percent_encode_unsafe(base_ + endpoint);
}

ticket session::request_api(const std::string& endpoint) {
    auto t = std::make_unique<transfer>();
    t->owner = this;
    t->id = next_ticket_++;
    t->api = true;
    t->address = api_address(endpoint);
    ticket id = t->id;
    transfers_.emplace(id, std::move(t));
    start_due();
    return id;
}

ticket session::request_download(const std::string& address, fsutil::temp_file into) {
    auto t = std::make_unique<transfer>();
    t->owner = this;
    t->id = next_ticket_++;
    t->api = false;
    t->address = address;
    t->result.file = std::move(into);
    ticket id = t->id;
    transfers_.emplace(id, std::move(t));
    start_due();
    return id;
}

int session::in_flight() const {
    int count = 0;
    for (const auto& [id, t] : transfers_)
        if (t->state != transfer::phase::done) ++count;
    return count;
}

bool session::done(ticket id) const {
    auto found = transfers_.find(id);
    return found == transfers_.end() || found->second->state == transfer::phase::done;
}

void session::start(transfer& t) {
    CURL* easy;
    if (!spare_handles_.empty()) {
        easy = static_cast<CURL*>(spare_handles_.back());
        spare_handles_.pop_back();
        curl_easy_reset(easy);
    } else {
        easy = curl_easy_init();
        if (easy == nullptr) throw std::bad_alloc();
    }
    t.easy = easy;
    t.begin_attempt();
    set_common_options(easy, t);
    if (t.api) {
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_USERNAME, settings_.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, settings_.password.c_str());
        // The credentials never go to another host, redirects included.
        curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    } else {
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // The address goes out as the article gave it, dot segments included.
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    }
    if (curl_multi_add_handle(static_cast<CURLM*>(multi_), easy) != CURLM_OK) {
        spare_handles_.push_back(easy);
        t.easy = nullptr;
        throw std::bad_alloc();
    }
    t.state = transfer::phase::running;
}

void session::start_due() {
    steady::time_point now = steady::now();
    int api_running = 0;
    for (const auto& [id, t] : transfers_)
        if (t->api && t->state == transfer::phase::running) ++api_running;
    // In ticket order: requests waiting to be tried again go before newer ones.
    for (auto& [id, t] : transfers_) {
        if (t->state != transfer::phase::waiting || t->not_before > now) continue;
        if (t->api) {
            if (api_hold_until_ > now || api_running >= api_at_once_) continue;
            ++api_running;
        }
        start(*t);
    }
}

std::chrono::milliseconds session::next_wakeup() const {
    // Progress checks (silence, speed) need a call about once a second at most.
    auto wakeup = std::chrono::milliseconds(1000);
    long curl_wants = -1;
    curl_multi_timeout(static_cast<CURLM*>(multi_), &curl_wants);
    if (curl_wants >= 0) wakeup = std::min(wakeup, std::chrono::milliseconds(curl_wants));
    steady::time_point now = steady::now();
    for (const auto& [id, t] : transfers_) {
        if (t->state != transfer::phase::waiting) continue;
        steady::time_point due = t->not_before;
        if (t->api) due = std::max(due, api_hold_until_);
        auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
        wakeup = std::min(wakeup, std::max(left, std::chrono::milliseconds(0)));
    }
    return wakeup;
}

void session::wait() {
    finished_since_wait_ = 0;
    CURLM* multi = static_cast<CURLM*>(multi_);
    for (;;) {
        start_due();
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            transfer* t = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
            on_done(*t, message->data.result);
        }
        if (finished_since_wait_ > 0 || in_flight() == 0) return;
        int timeout = static_cast<int>(next_wakeup().count());
        curl_multi_poll(multi, nullptr, 0, timeout, nullptr);
    }
}

void session::on_done(transfer& t, int result_code) {
    auto code = static_cast<CURLcode>(result_code);
    // An unused body cut short still leaves a complete answer: its status.
    if (code == CURLE_WRITE_ERROR && t.unused_body_cut) code = CURLE_OK;
    CURLM* multi = static_cast<CURLM*>(multi_);
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, t.easy);
    spare_handles_.push_back(t.easy);
    t.easy = nullptr;
    if (t.failed_in_callback) throw std::bad_alloc();

    // A busy answer, or a connection closed before any answer, is tried again after a wait.
    bool busy = code == CURLE_OK && is_busy_status(status);
    bool no_answer = code != CURLE_OK && !t.answer_started && is_no_answer(code);
    if ((busy || no_answer) && t.new_attempts < most_new_attempts) {
        long wait_seconds = busy ? retry_after_seconds(t.retry_after, t.answer_time) : -1;
        if (wait_seconds < 0) wait_seconds = backoff_seconds[t.new_attempts];
        if (wait_seconds <= longest_wait_seconds) {
            ++t.new_attempts;
            ++retries_;
            std::string what = busy ? "Status " + std::to_string(status) : std::string("No answer");
            if (settings_.notice)
                settings_.notice("Warn: " + what + ", trying again in " + std::to_string(wait_seconds) +
                                 " s: " + t.address);
            t.not_before = steady::now() + std::chrono::seconds(wait_seconds);
            // The service limits the account as a whole: no new API request before this one may go,
            // and then only a few at first.
            if (t.api && busy && (status == 429 || status == 503)) {
                api_hold_until_ = std::max(api_hold_until_, t.not_before);
                api_at_once_ = 1;
            }
            // Nothing was written for it: only bodies with a status from 200 to 299 are kept.
            t.state = transfer::phase::waiting;
            return;
        }
    }

    t.state = transfer::phase::done;
    ++finished_since_wait_;
    if (t.api && api_at_once_ < most_at_once) ++api_at_once_;
    reply& r = t.result;
    r.status = status;
    r.transport_ok = code == CURLE_OK;
    if (!r.transport_ok) {
        if (t.silent_too_long)
            r.error = "Nothing received for " + std::to_string(transfer_silence_seconds) + " seconds";
        else if (t.too_slow)
            r.error = "Transfer too slow: less than " + std::to_string(slow_bytes_per_second) +
                      " bytes per second for " + std::to_string(slow_transfer_seconds) + " seconds";
        else
            r.error = steady_description(t.error_buffer[0] != '\0' ? std::string_view(t.error_buffer)
                                                                    : std::string_view(curl_easy_strerror(code)));
    }
    if (!t.api && !(r.transport_ok && status >= 200 && status <= 299)) r.file.discard();
}

reply session::take(ticket id) {
    auto found = transfers_.find(id);
    reply r = std::move(found->second->result);
    transfers_.erase(found);
    return r;
}

void session::cancel(ticket id) {
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return;
    transfer& t = *found->second;
    if (t.easy != nullptr) {
        curl_multi_remove_handle(static_cast<CURLM*>(multi_), t.easy);
        spare_handles_.push_back(t.easy);
        t.easy = nullptr;
    }
    transfers_.erase(found);
}

}  // namespace folvane::service
