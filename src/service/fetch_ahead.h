#pragma once
// Fetching ahead of the walk. The walk asks for documents and downloads one at a time, in its own
// order, and receives them in that order. Below it, this unit foresees the walk's next requests
// from the answers already read (the sites of the list, the manuals of a site, the chapters of a
// manual, the articles of a chapter, the files of an article, with the same ID filters) and keeps
// up to N of them in flight. What arrives early is kept aside: documents in memory, downloads in
// a hidden folder inside the output folder, put in place only when the walk asks for them, and
// removed at a stop.
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "fsutil/result.h"
#include "fsutil/temp_file.h"
#include "json/value.h"
#include "service/client.h"
#include "service/downloads.h"
#include "service/session.h"

namespace folvane::service {

struct walk_filters {
    std::string site_id;
    std::string manual_id;
    std::string article_id;
};

// A decoded, checked answer, or the reason to end the run (status 2).
struct document_result {
    std::optional<fsutil::failure> failure;
    json::value doc;
};

enum class download_outcome {
    fetched,            // `file` holds the body
    transport_failure,  // `error` describes it
    bad_status,         // a final status outside 200-299
    not_modified,       // 304 to a request with conditions: the file in place is current
    write_failure,      // the body could not be written (`error_number`)
};

struct download_result {
    download_outcome outcome = download_outcome::transport_failure;
    std::string error;
    long status = 0;
    int error_number = 0;
    fsutil::temp_file file;
    std::string etag;           // the answer's validators, when fetched
    std::string last_modified;
};

// One item of the foreseen sequence.
struct planned_request {
    bool is_download = false;
    std::string key;  // the endpoint, or the download's address as the article gives it
    answer_kind kind = answer_kind::sites;
    std::string site_id;  // the site whose endpoints its children use
    // How a download is asked for; none while that cannot be decided yet (it is then not asked
    // for ahead of the walk).
    std::optional<download_conditions> conditions;
    enum class phase { planned, requested, arrived } state = phase::planned;
    ticket id = 0;
    document_result document;
    download_result download;
};

// How a download that an article names will be asked for (site ID, article ID, the article, the
// block's type, its address): the rule the walk asks by, so that what goes ahead of it asks the
// same. None while it cannot be told yet. Without a rule every download is asked for in full.
using conditions_rule = std::function<std::optional<download_conditions>(
    const std::string& site_id, const std::string& article_id, const json::value& article_doc,
    const std::string& type, const std::string& url)>;

struct fetch_ahead {
    // `jobs` is the number of requests in flight; 1 means none ahead of the walk.
    fetch_ahead(session& service, walk_filters filters, int jobs, std::string output_folder,
                conditions_rule rule = {});
    ~fetch_ahead();
    fetch_ahead(const fetch_ahead&) = delete;
    fetch_ahead& operator=(const fetch_ahead&) = delete;

    // The next document of the walk, decoded and checked.
    document_result document(const std::string& endpoint, answer_kind kind);

    // The next download of the walk, asked for with these conditions. When it was not fetched
    // ahead, its body is written to a temporary file in `folder`, as without fetching ahead.
    download_result download(const std::string& url, const std::string& folder, const download_conditions& conditions);

private:
    using position = std::list<planned_request>::iterator;
    position next_for(bool is_download, const std::string& key, answer_kind kind);
    void forget_plan();
    void start(position item, const std::string& direct_folder);
    void wait_for_place();
    void request_more();
    void wait_for(planned_request& item);
    void take_arrivals();
    void foresee_after(position item);
    bool staging_ready();

    session& service_;
    walk_filters filters_;
    conditions_rule rule_;
    int jobs_;
    int most_ahead_;
    std::string output_folder_;
    std::list<planned_request> plan_;  // front: the walk's next request
    std::vector<position> outstanding_;  // requested, not yet arrived
    int requested_ = 0;                  // requested and not yet taken by the walk
    fsutil::temp_folder staging_;
    bool staging_refused_ = false;
};

}  // namespace folvane::service
