#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "service/pacing.h"

namespace folvane::service {
namespace {

using seconds_d = std::chrono::duration<double>;

const pace_time zero{};
pace_time at(double seconds) { return zero + std::chrono::duration_cast<pace_time::duration>(seconds_d(seconds)); }
double seconds_of(pace_time t) { return seconds_d(t - zero).count(); }

// --- what it decides from a sequence of answers ---

// One step of a sequence: a request starts, an answer arrives, or the next start is asked for.
struct step {
    enum kind { start, answer, ask } what;
    double time;
    double sent = 0;     // answer: when its request went out
    bool busy = false;   // answer: 429 or 503
    double hold = -1;    // answer: held until then
    announced_limit said{};
    int running = 0;     // answer: others in flight; ask: in flight now
    double expected = 0; // ask: the earliest start, < 0 for "after an answer"
};

step started(double t) { return {step::start, t}; }
step ok(double sent, double arrived, announced_limit said = {}, int others = 0) {
    return {step::answer, arrived, sent, false, -1, std::move(said), others};
}
step busy(double sent, double arrived, double hold, announced_limit said = {}) {
    return {step::answer, arrived, sent, true, hold, std::move(said)};
}
step asks(double t, int running, double expected) { return {step::ask, t, 0, false, -1, {}, running, expected}; }

announced_limit left(long remaining, double reset, std::optional<long> limit = std::nullopt) {
    return {{}, remaining, reset, limit};
}
announced_limit policy(long quota, double window) { return {{{quota, window}}, std::nullopt, std::nullopt, std::nullopt}; }

struct sequence_case {
    const char* name;
    std::vector<step> steps;
};

void PrintTo(const sequence_case& c, std::ostream* os) { *os << c.name; }

class Pacing : public ::testing::TestWithParam<sequence_case> {};

TEST_P(Pacing, DecidesFromTheAnswers) {
    api_pacing p;
    int index = 0;
    for (const step& s : GetParam().steps) {
        ++index;
        switch (s.what) {
            case step::start:
                note_api_start(p, at(s.time));
                break;
            case step::answer:
                note_api_answer(p, {at(s.sent), at(s.time), s.busy, s.hold < 0 ? zero : at(s.hold), s.said, s.running});
                break;
            case step::ask: {
                pace_time next = next_api_start(p, at(s.time), s.running);
                if (s.expected < 0)
                    EXPECT_EQ(next, pace_time::max()) << "step " << index;
                else
                    EXPECT_NEAR(seconds_of(std::max(next, at(s.time))), s.expected, 0.0005) << "step " << index;
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Pacing,
    ::testing::Values(
        sequence_case{"a_quiet_service_is_never_paced",
                      {asks(0, 0, 0), started(0), ok(0, 0.001), asks(0.001, 63, 0.001), started(0.001),
                       started(0.001), asks(0.001, 64, -1)}},
        sequence_case{"a_busy_answer_holds_then_ramps_one_at_a_time",
                      {started(0), busy(0, 0.01, 1), asks(0.5, 0, 1), asks(1, 1, -1), ok(1, 1.01),
                       asks(1.01, 1, 1.01), asks(1.01, 2, -1)}},
        sequence_case{"a_shorter_hold_asked_for_later_does_not_shorten_it",
                      {started(0), started(0), busy(0, 0.01, 5), busy(0, 0.02, 2), asks(0.03, 0, 5)}},
        sequence_case{"a_busy_answer_to_a_request_not_tried_again_holds_nothing",
                      {started(0), busy(0, 0.01, -1), asks(0.01, 5, 0.01)}},
        sequence_case{"the_requests_left_go_then_wait_for_the_renewal",
                      {started(0), ok(0, 0.1, left(2, 1, 3)), asks(0.1, 0, 0.1), started(0.1), started(0.1),
                       asks(0.1, 2, 1.1), started(1.1), started(1.1), started(1.1), asks(1.1, 3, -1),
                       asks(1.1, 0, 1.1), ok(1.1, 1.2, left(0, 1)), asks(1.2, 2, 2.2)}},
        sequence_case{"requests_in_flight_may_not_have_been_counted",
                      {started(0), started(0), started(0), ok(0, 0.1, left(3, 2), 2), started(0.1),
                       asks(0.1, 3, 2.1)}},
        sequence_case{"answers_out_of_order_keep_the_least_left",
                      {ok(0, 0.1, left(1, 5)), ok(0, 0.2, left(6, 4)), started(0.2), asks(0.2, 0, 4.2)}},
        sequence_case{"the_renewal_gives_one_when_the_limit_is_not_said",
                      {ok(0, 0.1, left(0, 1)), asks(0.1, 0, 1.1), started(1.1), asks(1.1, 1, -1)}},
        sequence_case{"none_left_and_a_reset_in_the_past_waits_a_second",
                      {ok(0, 3, left(0, 0)), asks(3, 0, 4)}},
        sequence_case{"none_left_for_longer_than_any_wait_holds_nothing",
                      {ok(0, 1, left(0, 600)), asks(1, 0, 1)}},
        sequence_case{"an_answer_without_announcement_ends_it",
                      {ok(0, 0.1, left(0, 30)), ok(0, 0.2), asks(0.2, 0, 0.2)}},
        sequence_case{"a_quota_lets_half_of_it_go_at_once_then_spaces_the_rest",
                      {ok(0, 0, policy(10, 1)), started(0), started(0), started(0), started(0), asks(0, 4, 0),
                       started(0), asks(0, 5, 0.102), started(0.102), asks(0.102, 0, 0.204)}},
        sequence_case{"a_quota_heard_of_late_counts_what_is_in_flight",
                      {ok(0, 0, policy(2, 1), 3), asks(0, 3, 1.53)}},
        sequence_case{"busy_answers_between_two_holds_set_the_rate",
                      {started(0), busy(0, 0, 1), started(1), ok(1, 1), ok(1, 1), ok(1, 1), ok(1, 1),
                       started(1.5), busy(1.5, 2, 3),  // four allowed in two seconds: 2 a second
                       started(3), asks(3, 0, 3.5),
                       busy(0.5, 3.1, 4),  // sent before the round began: no new measure
                       started(4), asks(4, 0, 4.5), asks(14, 0, 14)}},
        sequence_case{"a_first_measure_grows_fast_after_the_hold",
                      {started(0), busy(0, 0, 1), ok(1, 1), ok(1, 1), started(1), busy(1, 1, 2),
                       started(12), asks(12, 0, 12 + 0.5 / std::pow(1.02, 10))}},
        sequence_case{"a_round_cut_short_lowers_the_rate_by_thirty_per_cent_at_most",
                      {started(0), busy(0, 0, 1), ok(1, 1), ok(1, 1), ok(1, 1), ok(1, 1), started(1),
                       busy(1, 1, 1),  // 4 a second, growing from here
                       started(1), busy(1, 2, 12),  // none allowed since
                       started(12), asks(12, 0, 12 + 1 / (0.7 * 4 * 1.02)),
                       // then fast up to just below the rate that met the busy answer, then slowly
                       started(14), asks(14, 0, 14 + 1 / (0.7 * 4 * 1.02 * 1.02 * 1.02)),
                       started(60), asks(60, 0, 60 + 1 / (0.97 * 4 * 1.02 * std::pow(1.003, 48 - std::log(0.97 / 0.7) / std::log(1.02))))}}),
    [](const ::testing::TestParamInfo<sequence_case>& info) { return std::string(info.param.name); });

// --- against simulated services ---

// A service's side of a request: busy or not, and the fields of its answer.
struct verdict {
    bool busy;
    announced_limit said;
};

// nginx's limit_req: a leaky bucket of `rate` a second that lets `burst` more through at once.
struct leaky_bucket {
    double rate, burst;
    double excess = 0, last = 0;
    std::optional<announced_limit> announce;
    verdict operator()(double now) {
        double e = std::max(0.0, excess - rate * (now - last)) + 1;
        if (e > burst + 1e-9) return {true, announce.value_or(announced_limit{})};
        excess = e;
        last = now;
        return {false, announce.value_or(announced_limit{})};
    }
};

// `limit` requests in each window of `window` seconds, announced with the requests left and the
// whole seconds until the next window.
struct fixed_window {
    long limit;
    double window;
    long used = 0;
    double window_start = 0;
    verdict operator()(double now) {
        if (now >= window_start + window) {
            window_start += window * std::floor((now - window_start) / window);
            used = 0;
        }
        bool refused = used >= limit;
        if (!refused) ++used;
        double reset = std::ceil(window_start + window - now);
        return {refused, announced_limit{{}, limit - used, reset, limit}};
    }
};

struct outcome {
    double seconds;
    long busy;
};

// An export that always has API requests to send, `jobs` at most in flight, each answered
// `answer_delay` after it was sent; a busy answer is tried again after 1 s (Retry-After: 1).
outcome run_against(const std::function<verdict(double)>& service, long requests, int jobs = 8,
                    double answer_delay = 0.001) {
    api_pacing p;
    struct pending {
        double sent;
        verdict v;
    };
    std::multimap<double, pending> answers;  // by arrival
    long done = 0, busy = 0;
    double now = 0;
    while (done < requests) {
        int running = static_cast<int>(answers.size());
        long waiting = requests - done - running;
        // The walk knows only its first request until that is answered.
        if (done == 0 && busy == 0) waiting = std::min(waiting, 1L - running);
        pace_time next = next_api_start(p, at(now), running);
        // (a nanosecond's leeway: times go through doubles here)
        if (waiting > 0 && running < jobs && next <= at(now + 1e-9)) {
            note_api_start(p, at(now));
            answers.emplace(now + answer_delay, pending{now, service(now + answer_delay / 2)});
            continue;
        }
        double wake = answers.empty() ? 1e9 : answers.begin()->first;
        if (waiting > 0 && running < jobs && next != pace_time::max()) wake = std::min(wake, seconds_of(next));
        EXPECT_LT(wake, 1e8) << "stuck at " << now;
        if (wake >= 1e8) break;
        now = std::max(now, wake);
        while (!answers.empty() && answers.begin()->first <= now) {
            auto [arrived, a] = *answers.begin();
            answers.erase(answers.begin());
            api_answer note{at(a.sent), at(arrived), a.v.busy, a.v.busy ? at(arrived + 1) : zero, a.v.said,
                            static_cast<int>(answers.size())};
            note_api_answer(p, note);
            if (a.v.busy) ++busy;
            else ++done;
        }
    }
    return {now, busy};
}

TEST(PacingAgainstAService, QuietIsNotSlowedAtAll) {
    outcome o = run_against([](double) { return verdict{false, {}}; }, 1000);
    EXPECT_LT(o.seconds, 1000 * 0.001 / 8 + 0.01);
    EXPECT_EQ(o.busy, 0);
}

TEST(PacingAgainstAService, WithoutAnnouncementFewAreRefusedAndTheRateIsKept) {
    struct service_case {
        const char* name;
        double rate, burst;
        long requests;
        double most_busy, most_of_floor;  // busy answers per request; time / (requests / rate)
    };
    const service_case cases[] = {
        {"the bench's: 300 a minute, a burst of 5", 5, 5, 423, 0.05, 1.05},
        {"a larger burst", 10, 20, 1000, 0.05, 1.05},
        // Without a burst every request above the rate is refused and each costs a whole hold.
        {"no burst", 2, 1, 600, 0.07, 1.15},
    };
    for (const service_case& c : cases) {
        for (int jobs : {8, 1}) {
            outcome o = run_against(leaky_bucket{c.rate, c.burst, 0, 0, {}}, c.requests, jobs);
            EXPECT_LE(o.busy, c.most_busy * c.requests) << c.name << ", -j " << jobs;
            EXPECT_LE(o.seconds, c.requests / c.rate * c.most_of_floor) << c.name << ", -j " << jobs;
        }
    }
}

TEST(PacingAgainstAService, AnnouncedTruthfullyNoneIsRefused) {
    leaky_bucket announced{5, 5, 0, 0, {}};
    announced.announce = policy(5, 1);
    outcome quota = run_against(announced, 423);
    EXPECT_EQ(quota.busy, 0);
    EXPECT_LE(quota.seconds, 423 / 5.0 * 1.05);

    outcome window = run_against(fixed_window{10, 1}, 400);
    EXPECT_EQ(window.busy, 0);
    EXPECT_LE(window.seconds, 400 / 10.0 * 1.05 + 1);
}

}  // namespace
}  // namespace folvane::service
