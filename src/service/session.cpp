#include "service/session.h"

#include <algorithm>
#include <new>

#include "service/build_constants.h"
#include "service/client.h"
#include "service/curl_messages.h"
#include "service/curl_options.h"
#include "service/downloads.h"
#include "service/rate_limit_headers.h"
#include "service/transfer.h"

namespace folvane::service {

session::session(session_settings settings) : settings_(std::move(settings)), multi_(new_multi_handle()) {
    base_ = base_url(settings_.account);
    set_multi_options(multi_.get(), settings_.jobs);
}

session::~session() {
    while (!transfers_.empty()) cancel(transfers_.begin()->first);
}

std::string session::api_address(const std::string& endpoint) const {
    // IDs come from the service and may hold spaces or other bytes that an address cannot carry.
    return percent_encode_unsafe(base_ + endpoint);
}

ticket session::add(std::unique_ptr<transfer> t) {
    t->id = next_ticket_++;
    ticket id = t->id;
    transfers_.emplace(id, std::move(t));
    start_due();
    return id;
}

ticket session::request_api(const std::string& endpoint) {
    auto t = std::make_unique<transfer>();
    t->api = true;
    t->address = api_address(endpoint);
    return add(std::move(t));
}

ticket session::request_download(const std::string& address, const download_conditions& conditions,
                                 fsutil::temp_file into) {
    auto t = std::make_unique<transfer>();
    t->api = false;
    t->address = address;
    t->conditions = conditions;
    t->result.file = std::move(into);
    return add(std::move(t));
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

int session::api_running() const {
    int count = 0;
    for (const auto& [id, t] : transfers_)
        if (t->api && t->state == transfer::phase::running) ++count;
    return count;
}

void session::start(transfer& t) {
    easy_handle easy;
    if (!spare_handles_.empty()) {
        easy = std::move(spare_handles_.back());
        spare_handles_.pop_back();
        curl_easy_reset(easy.get());
    } else {
        easy = new_easy_handle();
    }
    t.begin_attempt();
    attach_transfer(easy.get(), t);
    set_request_options(easy.get(), t.address);
    if (t.api)
        set_api_options(easy.get(), settings_.user, settings_.password);
    else
        set_download_options(easy.get(), t.conditions, t.request_headers);
    if (curl_multi_add_handle(multi_.get(), easy.get()) != CURLM_OK) {
        spare_handles_.push_back(std::move(easy));
        throw std::bad_alloc();
    }
    t.easy = std::move(easy);
    t.state = transfer::phase::running;
}

void session::put_back_handle(transfer& t) {
    if (!t.easy) return;
    curl_multi_remove_handle(multi_.get(), t.easy.get());
    spare_handles_.push_back(std::move(t.easy));
}

void session::start_due() {
    steady::time_point now = steady::now();
    int api = api_running();
    // In ticket order: requests waiting to be tried again go before newer ones.
    for (auto& [id, t] : transfers_) {
        if (t->state != transfer::phase::waiting || t->not_before > now) continue;
        if (t->api) {
            if (next_api_start(pacing_, now, api) > now) continue;
            note_api_start(pacing_, now);
            ++api;
        }
        start(*t);
    }
}

std::chrono::milliseconds session::next_wakeup() const {
    // Progress checks (silence, speed) need a call about once a second at most.
    auto wakeup = std::chrono::milliseconds(1000);
    long curl_wants = -1;
    curl_multi_timeout(multi_.get(), &curl_wants);
    if (curl_wants >= 0) wakeup = std::min(wakeup, std::chrono::milliseconds(curl_wants));
    steady::time_point now = steady::now();
    steady::time_point api_start = next_api_start(pacing_, now, api_running());
    for (const auto& [id, t] : transfers_) {
        if (t->state != transfer::phase::waiting) continue;
        steady::time_point due = t->not_before;
        if (t->api) {
            // An API request that waits for one under way to end is woken by that end.
            if (api_start == steady::time_point::max()) continue;
            due = std::max(due, api_start);
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
        wakeup = std::min(wakeup, std::max(left, std::chrono::milliseconds(0)));
    }
    return wakeup;
}

void session::skip_time_away(steady::duration away) {
    steady::time_point now = steady::now();
    for (auto& [id, t] : transfers_)
        if (t->state == transfer::phase::running) t->skip_time(away, now);
}

void session::wait() {
    finished_since_wait_ = 0;
    // A transfer's silence counts only while this loop listens: between two waits the walk writes
    // files (a large site's swap may take minutes on a slow disk) or its output is held by a pager,
    // and a request started just before may not even have been sent yet.
    if (left_ != steady::time_point{}) skip_time_away(steady::now() - left_);
    struct leaving {
        steady::time_point& at;
        ~leaving() { at = steady::now(); }
    } leave{left_};
    for (;;) {
        start_due();
        // libcurl may read an HTTP/2 answer without a body (a 304) in one call and end its
        // transfer only in the next; without that call the poll below would wait its whole time
        // for data that never comes.
        for (int round = 0; round < 2 && finished_since_wait_ == 0; ++round) {
            int running = 0;
            curl_multi_perform(multi_.get(), &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                transfer* t = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
                on_done(*t, message->data.result);
            }
        }
        if (finished_since_wait_ > 0 || in_flight() == 0) return;
        int timeout = static_cast<int>(next_wakeup().count());
        steady::time_point polled = steady::now();
        curl_multi_poll(multi_.get(), nullptr, 0, timeout, nullptr);
        // Far longer than asked: the process was stopped (Ctrl-Z, a debugger) and nobody listened.
        steady::duration over = steady::now() - polled - std::chrono::milliseconds(timeout);
        if (over > std::chrono::seconds(1)) skip_time_away(over);
    }
}

void session::on_done(transfer& t, CURLcode code) {
    // An unused body cut short still leaves a complete answer: its status.
    if (code == CURLE_WRITE_ERROR && t.unused_body_cut) code = CURLE_OK;
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    put_back_handle(t);
    received_ += t.received;
    if (t.failed_in_callback) throw std::bad_alloc();

    attempt_end end;
    end.answered = code == CURLE_OK;
    end.status = status;
    end.no_answer = code != CURLE_OK && !t.answer_started && is_no_answer(code);
    end.retry_after = t.retry_after;
    end.answer_time = t.answer_time;
    retry_plan plan = plan_retry(end, t.api, t.new_attempts, std::chrono::milliseconds(backoff_second_milliseconds));
    steady::time_point now = steady::now();
    if (plan.again) t.not_before = now + plan.wait;
    if (t.api && end.answered) note_api_end(t, end, plan, now);
    if (plan.again) {
        ++t.new_attempts;
        ++retries_;
        if (settings_.notice) settings_.notice(retry_notice(plan, t.address));
        // Nothing was written for it: only bodies with a status from 200 to 299 are kept.
        t.state = transfer::phase::waiting;
        return;
    }

    t.state = transfer::phase::done;
    ++finished_since_wait_;
    reply& r = t.result;
    r.status = status;
    r.transport_ok = code == CURLE_OK;
    if (!r.transport_ok) r.error = attempt_failure(t, code);
    // Only a request that asked conditionally may be answered "not modified".
    r.not_modified = !t.api && t.conditions.any() && r.transport_ok && status == 304;
    if (!t.api && !(r.transport_ok && status >= 200 && status <= 299)) r.file.discard();
}

void session::note_api_end(const transfer& t, const attempt_end& end, const retry_plan& plan, steady::time_point now) {
    api_answer answer;
    answer.sent = t.sent;
    answer.arrived = now;
    answer.busy = end.status == 429 || end.status == 503;
    if (plan.holds_api) answer.hold_until = t.not_before;
    answer.announced = read_announced_limit(t.limit_fields, t.answer_time);
    // This one still counts as running until its state changes.
    answer.still_running = api_running() - 1;
    note_api_answer(pacing_, answer);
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
    if (found->second->state == transfer::phase::running) received_ += found->second->received;
    put_back_handle(*found->second);
    transfers_.erase(found);
}

}  // namespace folvane::service
