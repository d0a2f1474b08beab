#include "service/fetch_ahead.h"

#include <cerrno>
#include <utility>

#include "json/reader.h"

namespace folvane::service {

namespace {

// How far ahead of the walk requests may be made, per request in flight: answers that wait for the
// walk are held in memory (documents) or on disk (downloads), so this bounds both.
constexpr int ahead_per_job = 4;

// Downloads kept aside at most, whatever the number in flight: each holds a slot of the table of
// temporary files that a signal removes, which the walk's own files need too.
constexpr int most_downloads_aside = 256;

constexpr const char* download_prefix = ".folvane-download-";

fsutil::failure unusable(const std::string& endpoint, const std::string& problem) {
    return {2, "Error: Unusable answer from the service for " + endpoint + ": " + problem};
}

document_result to_document(reply r, const std::string& endpoint, answer_kind kind) {
    document_result result;
    if (r.too_large) {
        result.failure = unusable(endpoint, answer_size_reason);
    } else if (!r.transport_ok) {
        result.failure = fsutil::failure{2, "Error connecting to server: " + r.error};
    } else if (r.status != 200) {
        result.failure = fsutil::failure{2, "Error connecting to server (" + std::to_string(r.status) + ")"};
    } else {
        json::parse_result parsed = json::parse(r.body);
        std::string().swap(r.body);  // the text is not needed once decoded
        std::string problem = parsed.ok ? answer_problem(kind, parsed.doc) : parsed.error;
        if (!problem.empty())
            result.failure = unusable(endpoint, problem);
        else
            result.doc = std::move(parsed.doc);
    }
    return result;
}

download_result to_download(reply r) {
    download_result result;
    result.status = r.status;
    if (r.write_error != 0) {
        result.outcome = download_outcome::write_failure;
        result.error_number = r.write_error;
    } else if (!r.transport_ok) {
        result.outcome = download_outcome::transport_failure;
        result.error = std::move(r.error);
    } else if (r.not_modified) {
        result.outcome = download_outcome::not_modified;
    } else if (r.status < 200 || r.status > 299) {
        result.outcome = download_outcome::bad_status;
    } else if (int error = r.file.close()) {
        // Closed once complete: a download that waits for the walk holds no descriptor.
        result.outcome = download_outcome::write_failure;
        result.error_number = error;
    } else {
        result.outcome = download_outcome::fetched;
        result.file = std::move(r.file);
        result.etag = std::move(r.etag);
        result.last_modified = std::move(r.last_modified);
    }
    return result;
}

}  // namespace

int jobs_within_descriptors(int jobs, long limit) {
    // Left for the process itself, the walk's own files, the resolver and libcurl's own: one
    // request at a time needs 7.
    constexpr long reserved = 16;
    if (limit < 0) return jobs;
    long fitting = (limit - reserved) / 3;
    if (fitting < 1) return 1;
    return fitting < jobs ? static_cast<int>(fitting) : jobs;
}

fetch_ahead::fetch_ahead(request_source source, walk_filters filters, int jobs, std::string output_folder,
                         conditions_rule rule)
    : source_(std::move(source)),
      filters_(std::move(filters)),
      jobs_(jobs < 1 ? 1 : jobs),
      most_ahead_(jobs_ * ahead_per_job),
      output_folder_(std::move(output_folder)) {
    rule_ = std::move(rule);
}

fetch_ahead::~fetch_ahead() {
    // Nothing fetched ahead stays: transfers end, kept files go, then their folder.
    forget_plan();
    staging_.discard();
}

void fetch_ahead::forget_plan() {
    for (planned_request& item : plan_)
        if (item.state == planned_request::phase::requested) source_.cancel(item.id);
    plan_.clear();
    outstanding_.clear();
    requested_ = 0;
    downloads_aside_ = 0;
}

bool fetch_ahead::make_room() { return drop_downloads_ahead() > 0; }

int fetch_ahead::drop_downloads_ahead() {
    downloads_ahead_ = false;
    int dropped = 0;
    for (auto it = plan_.begin(); it != plan_.end(); ++it) {
        planned_request& item = *it;
        if (!item.is_download || item.direct || item.state == planned_request::phase::planned) continue;
        if (item.state == planned_request::phase::requested) {
            source_.cancel(item.id);
            std::erase(outstanding_, it);
        }
        // What it kept goes now; the walk fetches it again when it gets there.
        item.download = download_result{};
        item.state = planned_request::phase::planned;
        --requested_;
        --downloads_aside_;
        ++dropped;
    }
    return dropped;
}

fetch_ahead::position fetch_ahead::next_for(planned_request wanted) {
    if (!plan_.empty()) {
        planned_request& front = plan_.front();
        bool same = front.is_download == wanted.is_download &&
                    (wanted.is_download ? front.file == wanted.file : front.document_node == wanted.document_node);
        if (same) return plan_.begin();
        // The walk went another way than foreseen: start again from its request.
        forget_plan();
    }
    plan_.push_front(std::move(wanted));
    return plan_.begin();
}

bool fetch_ahead::staging_ready() {
    if (!staging_.path().empty()) return true;
    if (staging_refused_) return false;
    int error = staging_.create(output_folder_, ".folvane-fetch-");
    if (error == 0) return true;
    // A missing output folder is made by the walk soon; any other refusal is final.
    if (error != ENOENT) staging_refused_ = true;
    return false;
}

void fetch_ahead::start(position at, const std::string& direct_folder) {
    planned_request& item = *at;
    if (!item.is_download) {
        item.id = source_.request_api(item.document_node.endpoint());
        item.state = planned_request::phase::requested;
        outstanding_.push_back(at);
        ++requested_;
        return;
    }
    fsutil::temp_file file;
    item.direct = !direct_folder.empty();
    // Made when a body comes: most answers of an export run again are "not modified", without one.
    // A file that cannot be made is a write failure of the transfer, handled as any other.
    file.create_later(item.direct ? direct_folder : staging_.path(), download_prefix);
    item.id = source_.request_download(item.file, item.conditions.value_or(download_conditions{}), std::move(file));
    item.state = planned_request::phase::requested;
    outstanding_.push_back(at);
    ++requested_;
    if (!item.direct) ++downloads_aside_;
}

void fetch_ahead::request_more() {
    if (jobs_ == 1) return;
    // An item may go when fewer than `most_ahead_` items before it have gone: an answer that comes
    // late and brings near items (the chapters of a slow manual) puts them before later ones that
    // went early, and they must not wait behind those. Each level of the account can push at most
    // that many back, so the total stays bounded; the last limit only guards that bound.
    int gone_before = 0;
    for (auto it = plan_.begin(); it != plan_.end(); ++it) {
        if (source_.in_flight() >= jobs_ || requested_ >= 6 * most_ahead_ || gone_before >= most_ahead_) return;
        if (it->state != planned_request::phase::planned) {
            ++gone_before;
            continue;
        }
        if (it->is_download &&
            (!it->conditions || !downloads_ahead_ || downloads_aside_ >= most_downloads_aside || !staging_ready()))
            continue;
        start(it, "");
        if (it->state != planned_request::phase::planned) ++gone_before;
    }
}

void fetch_ahead::take_arrivals() {
    std::vector<position> arrived;
    for (std::size_t i = 0; i < outstanding_.size();) {
        if (source_.done(outstanding_[i]->id)) {
            arrived.push_back(outstanding_[i]);
            outstanding_[i] = outstanding_.back();
            outstanding_.pop_back();
        } else {
            ++i;
        }
    }
    bool write_failed_aside = false;
    for (position it : arrived) {
        reply r = source_.take(it->id);
        it->state = planned_request::phase::arrived;
        if (it->is_download) {
            it->download = to_download(std::move(r));
            if (!it->direct && it->download.outcome == download_outcome::write_failure) write_failed_aside = true;
        } else {
            it->document = to_document(std::move(r), it->document_node.endpoint(), it->document_node.kind);
            if (jobs_ > 1 && !it->document.failure) foresee_after(it);
        }
    }
    // Never reported: the disk holds what waits for the walk, which one at a time it would not.
    if (write_failed_aside) drop_downloads_ahead();
}

void fetch_ahead::foresee_after(position item) {
    std::list<planned_request> next;
    const node& parent = item->document_node;
    if (parent.kind == answer_kind::article) {
        for (download_item& file : downloads_of(item->document.doc)) {
            if (!file.fetched) continue;
            planned_request request;
            request.is_download = true;
            request.file = std::move(file);
            request.conditions = rule_ ? rule_(parent, item->document.doc, request.file) : download_conditions{};
            next.push_back(std::move(request));
        }
    } else {
        for (child& c : children(parent, item->document.doc, filters_)) {
            planned_request request;
            request.document_node = std::move(c.at);
            next.push_back(std::move(request));
        }
    }
    plan_.splice(std::next(item), next);
}

void fetch_ahead::wait_for(planned_request& item) {
    // A download kept aside may be dropped meanwhile: it is planned again then.
    while (item.state == planned_request::phase::requested) {
        source_.wait();
        take_arrivals();
        request_more();
    }
}

void fetch_ahead::wait_for_place() {
    while (source_.in_flight() >= jobs_) {
        source_.wait();
        take_arrivals();
    }
}

document_result fetch_ahead::document(const node& at) {
    planned_request wanted;
    wanted.document_node = at;
    position front = next_for(std::move(wanted));
    planned_request& item = *front;
    if (item.state == planned_request::phase::planned) {
        // Its turn comes before anything foreseen: it takes the next free place.
        wait_for_place();
        start(front, "");
    }
    request_more();
    wait_for(item);
    document_result result = std::move(item.document);
    plan_.pop_front();
    --requested_;
    request_more();
    return result;
}

download_result fetch_ahead::download(const download_item& file, const std::string& folder,
                                      const download_conditions& conditions) {
    auto wanted = [&] {
        planned_request request;
        request.is_download = true;
        request.file = file;
        return request;
    };
    position front = next_for(wanted());
    if (front->state != planned_request::phase::planned && front->conditions != conditions) {
        // Asked for otherwise than the walk asks: asked again as the walk asks.
        forget_plan();
        front = next_for(wanted());
    }
    planned_request& item = *front;
    for (;;) {
        if (item.state == planned_request::phase::planned) {
            item.conditions = conditions;
            wait_for_place();
            start(front, folder);
        }
        request_more();
        wait_for(item);
        if (item.state == planned_request::phase::planned) continue;
        // Its own file could not be written while others waited on the disk: without them, as
        // one request at a time, it may fit.
        if (item.direct && item.download.outcome == download_outcome::write_failure && drop_downloads_ahead() > 0) {
            item.download = download_result{};
            item.state = planned_request::phase::planned;
            --requested_;
            continue;
        }
        break;
    }
    download_result result = std::move(item.download);
    if (!item.direct && item.state == planned_request::phase::arrived) --downloads_aside_;
    plan_.pop_front();
    --requested_;
    request_more();
    return result;
}

}  // namespace folvane::service
