#include "service/fetch_ahead.h"

#include <cerrno>
#include <utility>

#include "json/reader.h"
#include "json/text_form.h"
#include "service/downloads.h"

namespace folvane::service {

namespace {

// How far ahead of the walk requests may be made, per request in flight: answers that wait for the
// walk are held in memory (documents) or on disk (downloads), so this bounds both.
constexpr int ahead_per_job = 4;

constexpr const char* download_prefix = ".folvane-download-";

std::string id_text(const json::value& entry) { return json::text_form(*entry.find("id")); }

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
    } else {
        result.outcome = download_outcome::fetched;
        result.file = std::move(r.file);
        result.etag = std::move(r.etag);
        result.last_modified = std::move(r.last_modified);
    }
    return result;
}

// The site whose endpoints an endpoint of the walk belongs to ("sites/S" or "sites/S/...").
std::string site_of(const std::string& endpoint, answer_kind kind) {
    static const std::string head = "sites/";
    if (kind == answer_kind::sites || endpoint.compare(0, head.size(), head) != 0) return "";
    std::string rest = endpoint.substr(head.size());
    if (kind == answer_kind::site) return rest;
    const char* level = kind == answer_kind::manual ? "/manuals/" : kind == answer_kind::chapter ? "/chapters/" : "/articles/";
    std::size_t at = rest.rfind(level);
    return at == std::string::npos ? rest : rest.substr(0, at);
}

}  // namespace

fetch_ahead::fetch_ahead(session& service, walk_filters filters, int jobs, std::string output_folder,
                         conditions_rule rule)
    : service_(service),
      filters_(std::move(filters)),
      jobs_(jobs < 1 ? 1 : jobs),
      most_ahead_(jobs_ * ahead_per_job),
      output_folder_(std::move(output_folder)) {
    rule_ = std::move(rule);
}

fetch_ahead::~fetch_ahead() {
    // Nothing fetched ahead stays: transfers end, kept files go, then their folder.
    forget_plan();
    fsutil::discard_temp_folder(staging_);
}

void fetch_ahead::forget_plan() {
    for (planned_request& item : plan_)
        if (item.state == planned_request::phase::requested) service_.cancel(item.id);
    plan_.clear();
    outstanding_.clear();
    requested_ = 0;
}

fetch_ahead::position fetch_ahead::next_for(bool is_download, const std::string& key, answer_kind kind) {
    if (!plan_.empty()) {
        planned_request& front = plan_.front();
        if (front.is_download == is_download && front.key == key && (is_download || front.kind == kind))
            return plan_.begin();
        // The walk went another way than foreseen: start again from its request.
        forget_plan();
    }
    planned_request item;
    item.is_download = is_download;
    item.key = key;
    item.kind = kind;
    if (!is_download) item.site_id = site_of(key, kind);
    plan_.push_front(std::move(item));
    return plan_.begin();
}

bool fetch_ahead::staging_ready() {
    if (!staging_.path.empty()) return true;
    if (staging_refused_) return false;
    int error = fsutil::create_temp_folder(output_folder_, ".folvane-fetch-", staging_);
    if (error == 0) return true;
    // A missing output folder is made by the walk soon; any other refusal is final.
    if (error != ENOENT) staging_refused_ = true;
    return false;
}

void fetch_ahead::start(position at, const std::string& direct_folder) {
    planned_request& item = *at;
    if (!item.is_download) {
        item.id = service_.request_api(item.key);
        item.state = planned_request::phase::requested;
        outstanding_.push_back(at);
        ++requested_;
        return;
    }
    fsutil::temp_file file;
    bool direct = !direct_folder.empty();
    int error = fsutil::create_temp_file(direct ? direct_folder : staging_.path, download_prefix, file);
    if (error != 0) {
        // Kept aside nothing: the walk will fetch it itself.
        if (!direct) return;
        item.download.outcome = download_outcome::write_failure;
        item.download.error_number = error;
        item.state = planned_request::phase::arrived;
        ++requested_;
        return;
    }
    item.id = service_.request_download(request_address(item.key), item.conditions.value_or(download_conditions{}),
                                        std::move(file));
    item.state = planned_request::phase::requested;
    outstanding_.push_back(at);
    ++requested_;
}

void fetch_ahead::request_more() {
    if (jobs_ == 1) return;
    // An item may go when fewer than `most_ahead_` items before it have gone: an answer that comes
    // late and brings near items (the chapters of a slow manual) puts them before later ones that
    // went early, and they must not wait behind those. Each level of the account can push at most
    // that many back, so the total stays bounded; the last limit only guards that bound.
    int gone_before = 0;
    for (auto it = plan_.begin(); it != plan_.end(); ++it) {
        if (service_.in_flight() >= jobs_ || requested_ >= 6 * most_ahead_ || gone_before >= most_ahead_) return;
        if (it->state != planned_request::phase::planned) {
            ++gone_before;
            continue;
        }
        if (it->is_download && (!it->conditions || !staging_ready())) continue;
        start(it, "");
        ++gone_before;
    }
}

void fetch_ahead::take_arrivals() {
    std::vector<position> arrived;
    for (std::size_t i = 0; i < outstanding_.size();) {
        if (service_.done(outstanding_[i]->id)) {
            arrived.push_back(outstanding_[i]);
            outstanding_[i] = outstanding_.back();
            outstanding_.pop_back();
        } else {
            ++i;
        }
    }
    for (position it : arrived) {
        reply r = service_.take(it->id);
        it->state = planned_request::phase::arrived;
        if (it->is_download) {
            it->download = to_download(std::move(r));
        } else {
            it->document = to_document(std::move(r), it->key, it->kind);
            if (jobs_ > 1 && !it->document.failure) foresee_after(it);
        }
    }
}

void fetch_ahead::foresee_after(position item) {
    std::list<planned_request> next;
    auto add = [&](std::string key, answer_kind kind, const std::string& site_id) {
        planned_request request;
        request.key = std::move(key);
        request.kind = kind;
        request.site_id = site_id;
        next.push_back(std::move(request));
    };
    const json::value& doc = item->document.doc;
    const std::string& site = item->site_id;
    switch (item->kind) {
        case answer_kind::sites:
            for (const json::value& entry : doc.find("sites")->items()) {
                std::string id = id_text(entry);
                if (filters_.site_id.empty() || filters_.site_id == id) add("sites/" + id, answer_kind::site, id);
            }
            break;
        case answer_kind::site:
            for (const json::value& entry : doc.find("site")->find("manuals")->items()) {
                std::string id = id_text(entry);
                if (filters_.manual_id.empty() || filters_.manual_id == id)
                    add("sites/" + site + "/manuals/" + id, answer_kind::manual, site);
            }
            break;
        case answer_kind::manual:
            for (const json::value& entry : doc.find("manual")->find("chapters")->items())
                add("sites/" + site + "/chapters/" + id_text(entry), answer_kind::chapter, site);
            break;
        case answer_kind::chapter:
            for (const json::value& entry : doc.find("chapter")->find("articles")->items()) {
                std::string id = id_text(entry);
                if (filters_.article_id.empty() || filters_.article_id == id)
                    add("sites/" + site + "/articles/" + id, answer_kind::article, site);
            }
            break;
        case answer_kind::article: {
            std::string article_id = item->key.substr(("sites/" + site + "/articles/").size());
            for (const json::value& block : doc.find("article")->find("content_blocks")->items()) {
                const json::value* url = block.find("url");
                if (url == nullptr || !url->is_string() || !is_fetchable_address(url->text())) continue;
                add(std::string(url->text()), answer_kind::article, site);
                next.back().is_download = true;
                next.back().conditions =
                    rule_ ? rule_(site, article_id, doc, json::text_form(*block.find("type")), next.back().key)
                          : download_conditions{};
            }
            break;
        }
    }
    plan_.splice(std::next(item), next);
}

void fetch_ahead::wait_for(planned_request& item) {
    while (item.state != planned_request::phase::arrived) {
        service_.wait();
        take_arrivals();
        request_more();
    }
}

void fetch_ahead::wait_for_place() {
    while (service_.in_flight() >= jobs_) {
        service_.wait();
        take_arrivals();
    }
}

document_result fetch_ahead::document(const std::string& endpoint, answer_kind kind) {
    position at = next_for(false, endpoint, kind);
    planned_request& item = *at;
    if (item.state == planned_request::phase::planned) {
        // Its turn comes before anything foreseen: it takes the next free place.
        wait_for_place();
        start(at, "");
    }
    request_more();
    wait_for(item);
    document_result result = std::move(item.document);
    plan_.pop_front();
    --requested_;
    request_more();
    return result;
}

download_result fetch_ahead::download(const std::string& url, const std::string& folder,
                                      const download_conditions& conditions) {
    position at = next_for(true, url, answer_kind::article);
    if (at->state != planned_request::phase::planned && at->conditions != conditions) {
        // Asked for otherwise than the walk asks (the rule changed its mind): asked again.
        forget_plan();
        at = next_for(true, url, answer_kind::article);
    }
    planned_request& item = *at;
    if (item.state == planned_request::phase::planned) {
        item.conditions = conditions;
        wait_for_place();
        start(at, folder);
    }
    request_more();
    wait_for(item);
    download_result result = std::move(item.download);
    plan_.pop_front();
    --requested_;
    request_more();
    return result;
}

}  // namespace folvane::service
