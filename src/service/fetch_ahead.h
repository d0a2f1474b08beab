#pragma once
// Fetching ahead of the walk. The walk asks for documents and downloads one at a time, in its own
// order, and receives them in that order. Below it, this unit foresees the walk's next requests
// from the answers already read, through the account's tree (service/account_tree.h), and keeps
// up to N of them in flight. What arrives early is kept aside: documents in memory, downloads in
// a hidden folder inside the output folder, closed once complete, put in place only when the walk
// asks for them, and removed at a stop. A download kept aside that cannot be written ends
// fetching downloads ahead: what waits is dropped, and the walk fetches each itself, so that a
// full disk stops the run where it stops one request at a time.
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "fsutil/result.h"
#include "fsutil/temp_file.h"
#include "json/value.h"
#include "service/account_tree.h"
#include "service/request_source.h"
#include "service/downloads.h"

namespace folvane::service {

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
    fsutil::temp_file file;  // complete and closed
    std::string etag;           // the answer's validators, when fetched
    std::string last_modified;
};

// One item of the foreseen sequence.
struct planned_request {
    bool is_download = false;
    node document_node;   // for a document
    download_item file;   // for a download
    // How a download is asked for; none while that cannot be decided yet (it is then not asked
    // for ahead of the walk).
    std::optional<download_conditions> conditions;
    enum class phase { planned, requested, arrived } state = phase::planned;
    bool direct = false;  // a download written into the walk's folder, not kept aside
    ticket id = 0;
    document_result document;
    download_result download;
};

// How many requests in flight fit under a limit of open descriptors (`limit` < 0: none): each
// may hold a file and a connection, and idle connections are kept for as many again.
int jobs_within_descriptors(int jobs, long limit);

// How a download that an article names will be asked for: the rule the walk asks by, so that what
// goes ahead of it asks the same. None while it cannot be told yet. Without a rule every download
// is asked for in full.
using conditions_rule = std::function<std::optional<download_conditions>(
    const node& article, const json::value& article_doc, const download_item& file)>;

struct fetch_ahead {
    // `jobs` is the number of requests in flight; 1 means none ahead of the walk.
    fetch_ahead(request_source source, walk_filters filters, int jobs, std::string output_folder,
                conditions_rule rule = {});
    ~fetch_ahead();
    fetch_ahead(const fetch_ahead&) = delete;
    fetch_ahead& operator=(const fetch_ahead&) = delete;

    // The next document of the walk, decoded and checked.
    document_result document(const node& at);

    // The next download of the walk, asked for with these conditions. When it was not fetched
    // ahead, its body is written to a temporary file in `folder`, as without fetching ahead.
    download_result download(const download_item& item, const std::string& folder,
                             const download_conditions& conditions);

    // Lets go of the downloads that wait on the disk for the walk, and fetches no more of them
    // ahead: a write of the walk's own that met a full disk may fit then. True when any went.
    bool make_room();

private:
    using position = std::list<planned_request>::iterator;
    position next_for(planned_request wanted);
    void forget_plan();
    int drop_downloads_ahead();
    void start(position item, const std::string& direct_folder);
    void wait_for_place();
    void request_more();
    void wait_for(planned_request& item);
    void take_arrivals();
    void foresee_after(position item);
    bool staging_ready();

    request_source source_;
    walk_filters filters_;
    conditions_rule rule_;
    int jobs_;
    int most_ahead_;
    std::string output_folder_;
    std::list<planned_request> plan_;  // front: the walk's next request
    std::vector<position> outstanding_;  // requested, not yet arrived
    int requested_ = 0;                  // requested and not yet taken by the walk
    int downloads_aside_ = 0;            // of those, downloads kept in the hidden folder
    bool downloads_ahead_ = true;
    fsutil::temp_folder staging_;
    bool staging_refused_ = false;
};

}  // namespace folvane::service
