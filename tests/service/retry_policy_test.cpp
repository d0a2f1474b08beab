/*
 * Follows a failed attempt to the decision about the next one: retry_after_seconds reads the wait
 * the service asked for, plan_retry combines it with the kind of failure and the new attempts
 * already made, and retry_notice words the plan for the user. The plan is computed and compared as
 * a value, so no test here waits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "service/retry_policy.h"

namespace folvane::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RetryAfter, SecondsOrDateElseInvalid) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    const std::time_t answered = 784111777;
    struct retry_case {
        const char* value;
        long seconds;
    };
    const retry_case cases[] = {
        {"0", 0},
        {"7", 7},
        {"120", 120},
        {"121", 121},
        {"00000000000000000000030", 121},  // beyond any wait that counts
        {"Sun, 06 Nov 1994 08:49:39 GMT", 2},
        {"Sunday, 06-Nov-94 08:49:40 GMT", 3},   // the obsolete forms are accepted too
        {"Sun Nov  6 08:49:41 1994", 4},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 08:40:00 GMT", 0},    // a date in the past
        {"Sat, 01 Jan 2000 00:00:00 GMT", 121},
        {"", -1},
        {"-1", -1},
        {"1.5", -1},
        {"soon", -1},
    };
    for (const retry_case& c : cases) {
        long got = retry_after_seconds(c.value, answered);
        // 121 means "more than 120", which is the longest wait that plan_retry still accepts in
        // the table below.
        if (c.seconds == 121)
            EXPECT_GT(got, 120) << c.value;
        else
            EXPECT_EQ(got, c.seconds) << c.value;
    }
}

// Without a usable Retry-After the wait doubles with each new attempt: 1, 2, 4 back-off seconds
// after 0, 1, 2 made, and 16 after 4. After five made there is no further one, even if the service
// asks for 0 s. "soon" is invalid, so that 502 falls back to the table as well.
TEST(RetryPlan, BusyAnswersAndClosedConnectionsWaitAsAskedOrByTheBackoffTable) {
    // A back-off second of a tenth: the waits it gives differ from those a Retry-After asks for.
    const milliseconds backoff_second(100);
    struct plan_case {
        const char* name;
        attempt_end end;
        bool api;
        int made;  // new attempts made before
        bool again;
        // Seconds as told to the user, not scaled by the shortened back-off second: the fifth new
        // attempt announces 16 but waits 1600 ms.
        long announced;
        milliseconds wait;
        const char* reason;
        // True just for a 429 or 503 to an API request that will be tried again; a download's 429,
        // a 502 or a closed connection holds no other requests back.
        bool holds_api;
    };
    auto answer = [](long status, const char* retry_after = "") {
        attempt_end end;
        end.answered = true;
        end.status = status;
        end.retry_after = retry_after;
        return end;
    };
    // The connection ended before any answer, which is retried like a busy service but without a
    // Retry-After to go by.
    attempt_end closed;
    closed.no_answer = true;
    attempt_end refused;  // neither an answer nor a close before one: a failure of its own
    const plan_case cases[] = {
        {"429 asks for 2 s", answer(429, "2"), true, 0, true, 2, seconds(2), "Status 429", true},
        {"503 asks for nothing", answer(503), true, 0, true, 1, milliseconds(100), "Status 503", true},
        {"502 holds nothing back", answer(502, "soon"), true, 1, true, 2, milliseconds(200), "Status 502", false},
        {"504, fifth new attempt", answer(504), true, 4, true, 16, milliseconds(1600), "Status 504", false},
        {"503, attempts spent", answer(503, "0"), true, 5, false, 0, milliseconds(0), "", false},
        {"429 to a download", answer(429, "0"), false, 0, true, 0, milliseconds(0), "Status 429", false},
        {"120 s is waited for", answer(503, "120"), true, 0, true, 120, seconds(120), "Status 503", true},
        {"121 s is not", answer(503, "121"), true, 0, false, 0, milliseconds(0), "", false},
        {"closed before an answer", closed, true, 2, true, 4, milliseconds(400), "No answer", false},
        {"closed, attempts spent", closed, false, 5, false, 0, milliseconds(0), "", false},
        {"500", answer(500, "1"), true, 0, false, 0, milliseconds(0), "", false},
        {"200", answer(200), true, 0, false, 0, milliseconds(0), "", false},
        {"refused", refused, true, 0, false, 0, milliseconds(0), "", false},
    };
    for (const plan_case& c : cases) {
        retry_plan plan = plan_retry(c.end, c.api, c.made, backoff_second);
        EXPECT_EQ(plan.again, c.again) << c.name;
        // The remaining columns mean nothing when no new attempt follows, so their zeros are not
        // compared.
        if (!c.again) continue;
        EXPECT_EQ(plan.seconds, c.announced) << c.name;
        EXPECT_EQ(plan.wait, c.wait) << c.name;
        EXPECT_EQ(plan.reason, c.reason) << c.name;
        EXPECT_EQ(plan.holds_api, c.holds_api) << c.name;
    }
    // One attempt made and nothing asked for: the notice says 2 s although the plan waits 200 ms.
    retry_plan plan = plan_retry(answer(503), true, 1, backoff_second);
    EXPECT_EQ(retry_notice(plan, "https://a.example/api/v2/sites"),
              "Warn: Status 503, trying again in 2 s: https://a.example/api/v2/sites");
}

}  // namespace
}  // namespace folvane::service
