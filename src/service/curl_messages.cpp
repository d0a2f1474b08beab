/*
 * Sorts libcurl's failures and makes their messages repeatable. failure_description picks the text
 * and passes it through steady_description, which copies it except for the timing and byte-count
 * phrases.
 */
#include "service/curl_messages.h"

namespace folvane::service {

// Some of these codes, such as CURLE_RECV_ERROR, can also come after part of an answer, so the
// code alone does not prove that nothing arrived.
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

std::string steady_description(std::string_view text) {
    // libcurl says how long an attempt took and how much had arrived ("... after 31 ms: ...",
    // "... after 30001 milliseconds with 0 bytes received"): figures that differ from run to run
    // and would make the printed lines differ with them.
    auto digits_at = [&](std::size_t at) {
        // Returns `at` itself when no digit stands there, which the callers detect with `end > i +
        // 7` or `end > i + 6`.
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
                    // Resuming right at the end lets a following " with 0 bytes received" be
                    // dropped too, so "timed out after 30001 milliseconds with 0 bytes received"
                    // becomes "timed out".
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

std::string failure_description(const char* error_buffer, CURLcode code) {
    return steady_description(error_buffer[0] != '\0' ? std::string_view(error_buffer)
                                                      : std::string_view(curl_easy_strerror(code)));
}

}  // namespace folvane::service
