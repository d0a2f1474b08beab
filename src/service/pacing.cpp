#include "service/pacing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace folvane::service {

namespace {

using seconds_d = std::chrono::duration<double>;

// An announced quota is kept at 2 % below its rate, and a burst of half of it at most, so that a
// request that reaches the service a little early or late still keeps within it.
constexpr double quota_margin = 1.02;
// No announcement makes the exporter wait longer than a Retry-After may.
constexpr auto longest_hold = std::chrono::seconds(120);
// "None left, renewed now" says nothing about when: a second, as for a first busy answer.
constexpr auto unknown_renewal = std::chrono::seconds(1);
// A learned rate grows to find out whether more is allowed: by 2 % a second up to just below the
// rate that last met a busy answer, then by 0.3 % a second (for ten minutes at most), so that a
// service whose bucket is full sees one request too many only now and then. A busy answer lowers
// it to what the service allowed in the round before, by at most 30 % at once: a round cut short
// by a long hold shows less than the service allows.
constexpr double fast_growth = 1.02;
constexpr double slow_growth = 1.003;
constexpr double knee = 0.97;
constexpr double longest_growth_seconds = 600;
constexpr double deepest_cut = 0.7;

pace_time::duration from_seconds(double seconds) {
    return std::chrono::duration_cast<pace_time::duration>(seconds_d(seconds));
}

pace_time::duration spacing(const rate_quota& q) { return from_seconds(q.window / q.quota * quota_margin); }

// How far ahead of its spacing a bucket lets requests go: the rest of half its quota.
pace_time::duration tolerance(const rate_quota& q) { return spacing(q) * (std::max(1L, q.quota / 2) - 1); }

double rate_at(const api_pacing& p, pace_time when) {
    double grown = std::clamp(seconds_d(when - p.rate_since).count(), 0.0, longest_growth_seconds);
    double bend = knee * p.ceiling;
    if (p.rate >= bend) return p.rate * std::pow(slow_growth, grown);
    double fast_seconds = std::log(bend / p.rate) / std::log(fast_growth);
    if (grown <= fast_seconds) return p.rate * std::pow(fast_growth, grown);
    return bend * std::pow(slow_growth, grown - fast_seconds);
}

void take_announcement(api_pacing& p, const api_answer& a) {
    const announced_limit& said = a.announced;
    std::vector<quota_bucket> buckets;
    for (const rate_quota& q : said.quotas) {
        if (spacing(q) > longest_hold) continue;
        auto known = std::find_if(p.buckets.begin(), p.buckets.end(), [&](const quota_bucket& b) { return b.quota == q; });
        // A quota heard of for the first time already counts the requests still in flight.
        buckets.push_back({q, known != p.buckets.end() ? known->next : a.arrived + spacing(q) * a.still_running});
    }
    p.buckets = std::move(buckets);

    if (!said.remaining) {
        p.budget = -1;
        return;
    }
    // Requests still in flight may not have been counted yet.
    long estimate = std::max(0L, *said.remaining - a.still_running);
    pace_time until = a.arrived + from_seconds(*said.reset);
    if (*said.remaining == 0 && *said.reset <= 0) until = a.arrived + unknown_renewal;
    if (p.budget < 0 || a.arrived >= p.budget_until) {
        p.budget = estimate;
        p.budget_until = until;
    } else {
        // The same window: answers may arrive out of order, so the least left and the earliest
        // renewal said (each an upper bound of the true one) count.
        p.budget = std::min(p.budget, estimate);
        p.budget_until = std::min(p.budget_until, until);
    }
    p.renewed = said.limit.value_or(1);
    p.started_since_renewal = 0;
}

void learn_from_busy(api_pacing& p, const api_answer& a) {
    // Busy answers to requests sent before the last round began belong to that round.
    if (p.busy_seen && a.sent < p.round_began) return;
    if (p.busy_seen) {
        double elapsed = seconds_d(a.arrived - p.round_began).count();
        double measured = elapsed > 0 ? static_cast<double>(p.accepted_in_round) / elapsed : 0;
        double current = p.rate > 0 ? rate_at(p, a.arrived) : 0;
        double next = current > 0 ? std::clamp(measured, deepest_cut * current, current) : measured;
        if (next > 0) {
            p.rate = next;
            // Unpaced until now, the round says nothing of how far above it the limit lies.
            p.ceiling = current > 0 ? current : std::numeric_limits<double>::infinity();
        }
    }
    p.busy_seen = true;
    p.round_began = a.arrived;
    p.accepted_in_round = 0;
}

}  // namespace

pace_time next_api_start(const api_pacing& p, pace_time now, int running) {
    if (running >= p.at_once) return pace_time::max();
    pace_time at = std::max(now, p.hold_until);
    if (p.budget >= 0) {
        if (now < p.budget_until) {
            if (p.budget == 0 && p.budget_until - now <= longest_hold) at = std::max(at, p.budget_until);
        } else if (p.started_since_renewal >= p.renewed && running > 0) {
            return pace_time::max();
        }
    }
    for (const quota_bucket& b : p.buckets) at = std::max(at, b.next - tolerance(b.quota));
    if (p.rate > 0 && p.started_any) at = std::max(at, p.last_start + from_seconds(1 / rate_at(p, p.last_start)));
    return at;
}

void note_api_start(api_pacing& p, pace_time now) {
    if (p.budget >= 0) {
        if (now < p.budget_until) p.budget = std::max(0L, p.budget - 1);
        else ++p.started_since_renewal;
    }
    for (quota_bucket& b : p.buckets) b.next = std::max(b.next, now) + spacing(b.quota);
    p.started_any = true;
    p.last_start = now;
}

void note_api_answer(api_pacing& p, const api_answer& a) {
    // A busy answer without any announcement leaves what the others said; any other answer says
    // what holds now, nothing included.
    if (a.announced.says_anything() || !a.busy) take_announcement(p, a);
    if (!a.busy) {
        ++p.accepted_in_round;
        p.at_once = std::min(most_api_at_once, p.at_once + 1);
        return;
    }
    learn_from_busy(p, a);
    if (a.hold_until > a.arrived) {
        p.hold_until = std::max(p.hold_until, a.hold_until);
        p.at_once = 1;
    }
    p.rate_since = std::max(a.arrived, p.hold_until);
}

}  // namespace folvane::service
