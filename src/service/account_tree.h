#pragma once
// The account as the walk goes through it: the list of sites, then each site's manuals, each
// manual's chapters, each chapter's articles, each article's files, with the ID filters. The walk
// iterates it and the fetch-ahead foresees the walk's next requests from it, so both follow this
// one description.
#include <cstddef>
#include <string>
#include <vector>

#include "json/value.h"
#include "service/client.h"

namespace folvane::service {

struct walk_filters {
    std::string site_id;
    std::string manual_id;
    std::string article_id;
};

// One document of the walk.
struct node {
    answer_kind kind = answer_kind::sites;
    std::string site;  // the site whose endpoints it belongs to (empty for the list of sites)
    std::string id;    // its own ID (empty for the list of sites)

    // The endpoint that answers with it: "sites", "sites/S", "sites/S/manuals/M", ...
    std::string endpoint() const;
    bool operator==(const node&) const = default;
};

// The list of sites, where the walk starts.
node account_root();

// The entries a document lists (sites, manuals, chapters, articles); none for an article.
const json::value* listed_entries(const node& parent, const json::value& doc);
json::value* listed_entries(const node& parent, json::value& doc);

// A node the walk visits below its parent, with the index of its entry in listed_entries.
struct child {
    node at;
    std::size_t entry = 0;
};

// The nodes below `parent`, whose checked answer is `doc`, in the walk's order, filters applied.
std::vector<child> children(const node& parent, const json::value& doc, const walk_filters& filters);

// One file an article names: a content block with a string url.
struct download_item {
    std::string url;   // as the article gives it
    std::string type;  // the block's type, as text
    bool fetched = false;  // an address that is requested at all

    bool operator==(const download_item&) const = default;
};

// The files of an article, in the order of its content blocks.
std::vector<download_item> downloads_of(const json::value& article_doc);

}  // namespace folvane::service
