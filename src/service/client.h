#pragma once
// Authenticated requests to the account's REST interface.
#include <string>

#include "cli/options.h"
#include "json/value.h"

namespace folvane::service {

// What the walk reads from each kind of answer; anything else is checked only for being JSON.
enum class answer_kind { sites, site, manual, chapter, article };

// Remembers the account and credentials and opens the shared connection handle.
void open_session(const cli::run_settings& settings);
void close_session();

// "https://" + account + "." + service domain + "/api/v2/".
std::string base_url(const std::string& site_name);

// The body of a GET of base_url + endpoint; any failure or status other than 200 ends the run.
std::string folvane_json(const std::string& endpoint);

// folvane_json decoded and checked whole; an unusable answer ends the run.
json::value folvane(const std::string& endpoint, answer_kind kind);

// "" when the decoded answer holds what the walk reads, else a short description of the fault.
std::string answer_problem(answer_kind kind, const json::value& doc);

}  // namespace folvane::service
