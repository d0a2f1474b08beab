#include "service/retry_policy.h"

#include <curl/curl.h>

#include <algorithm>

namespace folvane::service {

bool is_busy_status(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

long retry_after_seconds(const std::string& value, std::time_t answer_time) {
    if (value.empty()) return -1;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Anything beyond ten digits is far beyond the longest wait anyway.
        if (value.size() > 10) return longest_wait_seconds + 1;
        return std::stol(value);
    }
    // libcurl's date parser only reads the text: the three HTTP date forms.
    std::time_t date = curl_getdate(value.c_str(), nullptr);
    if (date == -1) return -1;
    // Dates have whole seconds; a date already past asks for no wait.
    double seconds = std::difftime(date, answer_time);
    if (seconds <= 0) return 0;
    return seconds > 1e9 ? longest_wait_seconds + 1 : static_cast<long>(seconds);
}

retry_plan plan_retry(const attempt_end& end, bool api, int new_attempts, std::chrono::milliseconds backoff_second) {
    retry_plan plan;
    bool busy = end.answered && is_busy_status(end.status);
    if (!(busy || end.no_answer) || new_attempts >= most_new_attempts) return plan;
    long asked = busy ? retry_after_seconds(end.retry_after, end.answer_time) : -1;
    if (asked > longest_wait_seconds) return plan;
    plan.again = true;
    if (asked >= 0) {
        plan.seconds = asked;
        plan.wait = std::chrono::seconds(asked);
    } else {
        plan.seconds = backoff_seconds[new_attempts];
        plan.wait = backoff_second * plan.seconds;
    }
    plan.reason = busy ? "Status " + std::to_string(end.status) : "No answer";
    plan.holds_api = api && busy && (end.status == 429 || end.status == 503);
    return plan;
}

std::string retry_notice(const retry_plan& plan, const std::string& address) {
    return "Warn: " + plan.reason + ", trying again in " + std::to_string(plan.seconds) + " s: " + address;
}

}  // namespace folvane::service
