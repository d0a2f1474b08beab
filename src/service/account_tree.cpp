/*
 * Turns an answer's JSON into the nodes of the walk below it, and an article's blocks into
 * download items. The table in level_of drives both listed_entries and children, so the list that
 * is read and the nodes made from it stay in step. The results of find are dereferenced untested:
 * a document must first have passed answer_problem for the same kind as its node.
 */
#include "service/account_tree.h"

#include <span>

#include "json/text_form.h"
#include "service/downloads.h"

namespace folvane::service {
namespace {

std::string id_text(const json::value& entry) { return json::text_form(*entry.find("id")); }

// What a document's entries become, and which filter chooses among them.
struct level {
    const char* holder;  // the member that holds the list ("" for the answer itself)
    const char* list;
    answer_kind below;
    std::string walk_filters::*filter;  // none: every entry
};

// The levels are static, so the returned pointer stays valid. Null marks an article as the leaf,
// and callers test for it. Chapters have no filter because walk_filters holds no chapter ID.
const level* level_of(answer_kind kind) {
    static const level sites{"", "sites", answer_kind::site, &walk_filters::site_id};
    static const level site{"site", "manuals", answer_kind::manual, &walk_filters::manual_id};
    static const level manual{"manual", "chapters", answer_kind::chapter, nullptr};
    static const level chapter{"chapter", "articles", answer_kind::article, &walk_filters::article_id};
    switch (kind) {
        case answer_kind::sites: return &sites;
        case answer_kind::site: return &site;
        case answer_kind::manual: return &manual;
        case answer_kind::chapter: return &chapter;
        case answer_kind::article: return nullptr;
    }
    return nullptr;
}

}  // namespace

// Manuals, chapters and articles sit directly under their site, not under each other: a chapter
// with site "7" and id "42" gives "sites/7/chapters/42".
std::string node::endpoint() const {
    switch (kind) {
        case answer_kind::sites: return "sites";
        case answer_kind::site: return "sites/" + id;
        case answer_kind::manual: return "sites/" + site + "/manuals/" + id;
        case answer_kind::chapter: return "sites/" + site + "/chapters/" + id;
        case answer_kind::article: return "sites/" + site + "/articles/" + id;
    }
    return "";
}

node account_root() { return node{}; }

const json::value* listed_entries(const node& parent, const json::value& doc) {
    const level* l = level_of(parent.kind);
    if (l == nullptr) return nullptr;
    const json::value* holder = l->holder[0] == '\0' ? &doc : doc.find(l->holder);
    return holder->find(l->list);
}

// Casting const away is sound here because the caller passed `doc` as non-const.
json::value* listed_entries(const node& parent, json::value& doc) {
    return const_cast<json::value*>(listed_entries(parent, static_cast<const json::value&>(doc)));
}

std::vector<child> children(const node& parent, const json::value& doc, const walk_filters& filters) {
    std::vector<child> out;
    const level* l = level_of(parent.kind);
    if (l == nullptr) return out;
    std::span<const json::value> entries = listed_entries(parent, doc)->items();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string id = id_text(entries[i]);
        // An empty filter lets all entries pass; otherwise the ID must match in its text form.
        if (l->filter != nullptr && !(filters.*(l->filter)).empty() && filters.*(l->filter) != id) continue;
        // A site's own endpoints, and its children's, are under its ID.
        std::string site = parent.kind == answer_kind::sites ? id : parent.site;
        // `i` counts skipped entries too, so it still indexes the full list: with IDs 5 and 7 and
        // the filter "7", the one child has entry 1.
        out.push_back(child{node{l->below, std::move(site), std::move(id)}, i});
    }
    return out;
}

std::vector<download_item> downloads_of(const json::value& article_doc) {
    std::vector<download_item> out;
    for (const json::value& block : article_doc.find("article")->find("content_blocks")->items()) {
        const json::value* url = block.find("url");
        if (url == nullptr || !url->is_string()) continue;
        download_item item;
        item.url = std::string(url->text());
        // The type is read after the url test because article_problem demands a type just for
        // blocks with a string url.
        item.type = json::text_form(*block.find("type"));
        item.fetched = is_fetchable_address(item.url);
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace folvane::service
