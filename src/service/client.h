#pragma once
// The account's REST interface: addresses of its endpoints and what makes an answer usable.
#include <string>

#include "json/value.h"

namespace folvane::service {

// What the walk reads from each kind of answer; anything else is checked only for being JSON.
enum class answer_kind { sites, site, manual, chapter, article };

// "https://" + account + "." + service domain + "/api/v2/".
std::string base_url(const std::string& site_name);

// "" when the decoded answer holds what the walk reads, else a short description of the fault.
std::string answer_problem(answer_kind kind, const json::value& doc);

}  // namespace folvane::service
