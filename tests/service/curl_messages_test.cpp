/*
 * Checks that steady_description cuts the elapsed time, and any byte count after it, out of a
 * transport failure's text, so that equal failures read alike.
 */
#include <gtest/gtest.h>

#include <utility>

#include "service/curl_messages.h"

namespace folvane::service {
namespace {

TEST(TransportFailure, DescriptionWithoutFiguresThatVary) {
    // The last three texts must come back unchanged: "after" counts only with a number and a unit
    // of ms or milliseconds behind it, so "after 12 seconds" stays.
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
