#include "service/transfer.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <string_view>

#include "service/build_constants.h"
#include "service/curl_messages.h"

namespace folvane::service {

namespace {

// The body of an answer that is not used (an error page) is read up to this size, so that the
// connection can serve the next request; beyond it the transfer ends, with the status kept.
constexpr std::uint64_t unused_body_limit = std::uint64_t{1} << 20;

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

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<transfer*>(user);
    std::string_view line(data, size * count);
    t->last_arrival = steady::now();
    if (starts_without_case(line, "http/")) {
        // Each response of a redirect chain starts afresh; only the last one's headers count.
        t->answer_started = true;
        t->retry_after.clear();
        t->limit_fields.clear();
        t->answer_time = std::time(nullptr);
        t->body_status = -1;
        t->unused_bytes = 0;
        t->result.etag.clear();
        t->result.last_modified.clear();
    } else if (starts_without_case(line, "retry-after:")) {
        t->retry_after = std::string(trimmed(line.substr(12)));
    } else if (!t->api && starts_without_case(line, "etag:")) {
        t->result.etag = std::string(trimmed(line.substr(5)));
    } else if (!t->api && starts_without_case(line, "last-modified:")) {
        t->result.last_modified = std::string(trimmed(line.substr(14)));
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(trimmed(line.substr(0, colon)));
        // Only the few fields that announce a limit are kept, whatever else an answer carries.
        if (is_rate_limit_field(name) && t->limit_fields.size() < 64)
            t->limit_fields.emplace_back(std::move(name), std::string(trimmed(line.substr(colon + 1))));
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
        curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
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

void transfer::skip_time(steady::duration away, steady::time_point now) {
    // A moment within that time (the attempt began then) moves to its end.
    auto skip = [&](steady::time_point& at) { at = std::min(at + away, std::max(at, now)); };
    skip(last_arrival);
    for (auto& sample : samples) skip(sample.first);
}

void transfer::begin_attempt() {
    error_buffer[0] = '\0';
    answer_started = false;
    last_arrival = steady::now();
    received = 0;
    samples.clear();
    samples.emplace_back(last_arrival, 0);
    silent_too_long = false;
    too_slow = false;
    sent = steady::now();
    retry_after.clear();
    limit_fields.clear();
    answer_time = 0;
    body_status = -1;
    unused_bytes = 0;
    unused_body_cut = false;
    result.body.clear();
    result.too_large = false;
    result.write_error = 0;
    result.etag.clear();
    result.last_modified.clear();
}

void attach_transfer(CURL* easy, transfer& t) {
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
}

std::string attempt_failure(const transfer& t, CURLcode code) {
    if (t.silent_too_long) return "Nothing received for " + std::to_string(transfer_silence_seconds) + " seconds";
    if (t.too_slow)
        return "Transfer too slow: less than " + std::to_string(slow_bytes_per_second) + " bytes per second for " +
               std::to_string(slow_transfer_seconds) + " seconds";
    return failure_description(t.error_buffer, code);
}

}  // namespace folvane::service
