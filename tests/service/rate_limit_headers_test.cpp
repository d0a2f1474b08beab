/*
 * Feeds lists of response header fields to read_announced_limit and compares the four parts of
 * what it returns: the quotas, the requests left, the seconds until the reset and the limit. The
 * table goes from fields that announce nothing through each header form to mixed and garbage
 * input. Reading is done as of one fixed instant, so a reset given as a date comes out as a
 * constant number of seconds. The filter that picks these fields by name, is_rate_limit_field, is
 * checked apart from the reading.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "service/rate_limit_headers.h"

namespace folvane::service {
namespace {

// 2026-12-18 04:00:00 UTC
constexpr std::time_t answered = 1797566400;

struct header_case {
    const char* name;
    // A list rather than a map: the order counts and a name may occur twice, as in
    // fields_given_twice_are_one_list.
    std::vector<header_field> fields;
    announced_limit expected;
};

void PrintTo(const header_case& c, std::ostream* os) { *os << c.name; }

// What a case leaves out here is checked too: left(42, 30, 100) also demands that no quota was
// read.
announced_limit left(long remaining, double reset, std::optional<long> limit = std::nullopt,
                     std::vector<rate_quota> quotas = {}) {
    return announced_limit{std::move(quotas), remaining, reset, limit};
}

// A policy without a state gives quotas but no limit: q=5;w=1 alone must leave the limit empty,
// not 5.
announced_limit quotas_only(std::vector<rate_quota> quotas) { return {std::move(quotas), {}, {}, {}}; }

class AnnouncedLimit : public ::testing::TestWithParam<header_case> {};

// The optional parts are compared as optionals, so an empty one differs from 0: "none left" and
// "not said" can't pass for each other.
TEST_P(AnnouncedLimit, IsReadFromEachFormAndGarbageIsLeftOut) {
    const header_case& c = GetParam();
    announced_limit got = read_announced_limit(c.fields, answered);
    EXPECT_EQ(got.quotas, c.expected.quotas);
    EXPECT_EQ(got.remaining, c.expected.remaining);
    EXPECT_EQ(got.reset, c.expected.reset);
    EXPECT_EQ(got.limit, c.expected.limit);
}

// Where several states are given, the one with the fewest left wins with its own reset and limit.
// In structured_policy_and_state, "daily" has 12 left against 50 for "burst", so the result is 12,
// 4000 and the 1000 of the policy named "daily". A reset date 3600 s in the past gives 0, not a
// negative number.
INSTANTIATE_TEST_SUITE_P(
    Forms, AnnouncedLimit,
    ::testing::Values(
        header_case{"nothing", {{"Content-Type", "application/json"}, {"Retry-After", "5"}}, {}},
        header_case{"ietf_fields",
                    {{"RateLimit-Limit", "100"}, {"ratelimit-remaining", "42"}, {"RATELIMIT-RESET", " 30 "}},
                    left(42, 30, 100)},
        header_case{"ietf_limit_with_its_window",
                    {{"RateLimit-Limit", "10, 10;w=1, 1000;w=3600"}, {"RateLimit-Remaining", "9"}, {"RateLimit-Reset", "1"}},
                    left(9, 1, 10, {{10, 1}, {1000, 3600}})},
        header_case{"remaining_without_reset_says_nothing_of_when", {{"RateLimit-Remaining", "0"}}, {}},
        header_case{"structured_policy_and_state",
                    {{"RateLimit-Policy", R"("burst";q=100;w=60, "daily";q=1000;w=86400)"},
                     {"RateLimit", R"("burst";r=50;t=30, "daily";r=12;t=4000)"}},
                    left(12, 4000, 1000, {{100, 60}, {1000, 86400}})},
        header_case{"structured_policy_alone", {{"RateLimit-Policy", R"("api";q=5;w=1;qu="requests")"}}, quotas_only({{5, 1}})},
        header_case{"older_policy_form_and_dictionary_state",
                    {{"RateLimit-Policy", "300;w=60"}, {"RateLimit", "limit=300, remaining=7, reset=12"}},
                    left(7, 12, 300, {{300, 60}})},
        header_case{"one_policy_gives_an_unnamed_state_its_limit",
                    {{"RateLimit-Policy", R"("p";q=20;w=10)"}, {"RateLimit", R"("other";r=3;t=2.5)"}},
                    left(3, 2.5, 20, {{20, 10}})},
        header_case{"fields_given_twice_are_one_list",
                    {{"RateLimit-Policy", R"("a";q=20;w=10)"}, {"RateLimit-Policy", R"("b";q=2;w=1)"}},
                    quotas_only({{20, 10}, {2, 1}})},
        header_case{"x_reset_in_seconds", {{"X-RateLimit-Limit", "60"}, {"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "17"}},
                    left(0, 17, 60)},
        header_case{"x_reset_as_a_date",
                    {{"X-RateLimit-Remaining", "4999"}, {"X-RateLimit-Reset", std::to_string(answered + 1800)}},
                    left(4999, 1800)},
        header_case{"x_reset_a_date_in_the_past",
                    {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", std::to_string(answered - 3600)}},
                    left(0, 0)},
        header_case{"the_form_with_the_fewest_left_counts",
                    {{"X-RateLimit-Remaining", "9"}, {"X-RateLimit-Reset", "60"},
                     {"RateLimit-Remaining", "2"}, {"RateLimit-Reset", "5"}, {"RateLimit-Limit", "10"}},
                    left(2, 5, 10)},
        header_case{"garbage_values_are_left_out",
                    {{"RateLimit-Limit", "lots"}, {"RateLimit-Remaining", "-3"}, {"RateLimit-Reset", "1e3"},
                     {"X-RateLimit-Remaining", "5 5"}, {"X-RateLimit-Reset", "9999999999999999"},
                     {"RateLimit-Policy", R"("a";q=0;w=60, "b";q=10;w=0, "c";q=x;w=1, "d";q=10)"},
                     {"RateLimit", R"("a";r=;t=5)"}},
                    {}},
        header_case{"one_garbage_field_leaves_the_others",
                    {{"X-RateLimit-Limit", "ten"}, {"X-RateLimit-Remaining", "3"}, {"X-RateLimit-Reset", "0.5"}},
                    left(3, 0.5)}),
    [](const ::testing::TestParamInfo<header_case>& info) { return std::string(info.param.name); });

// A plain TEST, named without the Forms/ prefix of the table's cases: a filter of AnnouncedLimit.*
// runs this one alone.
TEST(AnnouncedLimit, OnlyItsFieldsAreKept) {
    // Names match in any letter case.
    for (const char* name : {"RateLimit", "ratelimit-policy", "RateLimit-Reset", "X-RateLimit-Remaining", "x-ratelimit-limit"})
        EXPECT_TRUE(is_rate_limit_field(name)) << name;
    // X-RateLimited shows that beginning like a known name is not enough.
    for (const char* name : {"Retry-After", "X-Rate", "Content-Length", "X-RateLimited"})
        EXPECT_FALSE(is_rate_limit_field(name)) << name;
}

}  // namespace
}  // namespace folvane::service
