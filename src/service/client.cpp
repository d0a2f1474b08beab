/*
 * Checks a decoded answer before the walk reads it, and builds the API's base address.
 * answer_problem picks the checks by kind: it finds the object named after the kind, then the list
 * inside it, then looks at the list's entries. The helpers return "" for no problem or describe
 * the first fault by its path, such as "site.manuals[2].id is missing". The functions of
 * account_tree.cpp dereference these members without testing them, so a member newly read there
 * needs a check here as well.
 */
#include "service/client.h"

#include "service/build_constants.h"

namespace folvane::service {
namespace {

std::string at(const std::string& where, std::size_t index) {
    return where + "[" + std::to_string(index) + "]";
}

// Every entry must be an object with an id and a title.
std::string entries_problem(const json::value& list, const std::string& where) {
    // Only the presence of id and title is tested, not their type. An empty list passes.
    for (std::size_t i = 0; i < list.items().size(); ++i) {
        const json::value& entry = list.items()[i];
        if (!entry.is_object()) return at(where, i) + " is not an object";
        if (!entry.find("id")) return at(where, i) + ".id is missing";
        if (!entry.find("title")) return at(where, i) + ".title is missing";
    }
    return "";
}

// `out` is set before the tests, so it may be null or point to a value of another type when a
// problem is returned; use it only after "".
std::string object_member_problem(const json::value& doc, const char* name, const json::value*& out) {
    out = doc.find(name);
    if (!out) return std::string(name) + " is missing";
    if (!out->is_object()) return std::string(name) + " is not an object";
    return "";
}

std::string array_member_problem(const json::value& parent, const std::string& parent_name, const char* name,
                                 const json::value*& out) {
    // An empty parent name stands for the document itself and gives "sites" rather than ".sites".
    std::string where = parent_name.empty() ? std::string(name) : parent_name + "." + name;
    out = parent.find(name);
    if (!out) return where + " is missing";
    if (!out->is_array()) return where + " is not an array";
    return "";
}

std::string list_problem(const json::value& parent, const std::string& parent_name, const char* name) {
    const json::value* list = nullptr;
    std::string problem = array_member_problem(parent, parent_name, name, list);
    if (!problem.empty()) return problem;
    return entries_problem(*list, parent_name.empty() ? std::string(name) : parent_name + "." + name);
}

std::string article_problem(const json::value& article) {
    for (const char* name : {"id", "title", "html_body"})
        if (!article.find(name)) return std::string("article.") + name + " is missing";
    const json::value* blocks = nullptr;
    std::string problem = array_member_problem(article, "article", "content_blocks", blocks);
    if (!problem.empty()) return problem;
    for (std::size_t i = 0; i < blocks->items().size(); ++i) {
        const json::value& block = blocks->items()[i];
        std::string where = at("article.content_blocks", i);
        if (!block.is_object()) return where + " is not an object";
        const json::value* url = block.find("url");
        // Matches what downloads_of reads: a block whose url is absent or not a string is skipped
        // there, so it passes here without a type.
        if (url && url->is_string() && !block.find("type")) return where + ".type is missing";
    }
    return "";
}

}  // namespace

std::string base_url(const std::string& site_name) {
    return "https://" + site_name + "." + service_domain + "/api/v2/";
}

std::string answer_problem(answer_kind kind, const json::value& doc) {
    // Comes first because the checks below look up members of `doc`.
    if (!doc.is_object()) return "the answer is not an object";
    const json::value* top = nullptr;
    std::string problem;
    switch (kind) {
        case answer_kind::sites:
            return list_problem(doc, "", "sites");
        case answer_kind::site:
            problem = object_member_problem(doc, "site", top);
            return problem.empty() ? list_problem(*top, "site", "manuals") : problem;
        case answer_kind::manual:
            problem = object_member_problem(doc, "manual", top);
            if (!problem.empty()) return problem;
            // The manual's own title is required besides its chapters' titles; for a site or a
            // chapter just the entries' titles are.
            if (!top->find("title")) return "manual.title is missing";
            return list_problem(*top, "manual", "chapters");
        case answer_kind::chapter:
            problem = object_member_problem(doc, "chapter", top);
            return problem.empty() ? list_problem(*top, "chapter", "articles") : problem;
        case answer_kind::article:
            problem = object_member_problem(doc, "article", top);
            return problem.empty() ? article_problem(*top) : problem;
    }
    return "";
}

}  // namespace folvane::service
