/*
 * Checks two functions that work on text alone: retry_after_seconds turns a Retry-After value, in
 * seconds or as a date, into a wait counted from the time of the answer, and steady_description
 * strips elapsed times and byte counts from a transport error, so that the same failure reads the
 * same each time.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <utility>

#include "service/session.h"

namespace folvane::service {
namespace {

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
        // In the table 121 stands for any wait above 120: the date in 2000 lies years after the
        // answer, and its exact distance is not checked.
        if (c.seconds == 121)
            EXPECT_GT(got, 120) << c.value;
        else
            EXPECT_EQ(got, c.seconds) << c.value;
    }
}

// Only the figures go: "after 1 ms" is cut from the middle and the text behind the colon stays.
// "after ms" has no number and "after 12 seconds" another unit, so both remain.
TEST(TransportFailure, DescriptionWithoutFiguresThatVary) {
    const std::pair<const char*, const char*> cases[] = {
        {"Failed to connect to h port 1 after 1 ms: Couldn't connect to server",
         "Failed to connect to h port 1: Couldn't connect to server"},
        {"Connection timed out after 30001 milliseconds", "Connection timed out"},
        {"Operation timed out after 300000 milliseconds with 0 out of 12 bytes received", "Operation timed out"},
        {"Operation timed out after 5 milliseconds with 42 bytes received", "Operation timed out"},
        {"SSL certificate problem: unable to get local issuer certificate",
         "SSL certificate problem: unable to get local issuer certificate"},
        {"Could not resolve host: after ms", "Could not resolve host: after ms"},
        {"stays after 12 seconds", "stays after 12 seconds"},
    };
    for (const auto& [given, shown] : cases) EXPECT_EQ(steady_description(given), shown) << given;
}

}  // namespace
}  // namespace folvane::service
