#pragma once
// The small account that most end-to-end tests export, and what a plain export of it prints.
#include <map>
#include <string>
#include <vector>

namespace folvane::testing_support {

// Two sites; IDs as integers and as strings; a chapter without articles; an article whose title in
// the chapter list differs from its own; values of every JSON kind in the site list.
inline const std::string sample_account = R"json({
 "account": "acme", "user": "ardlow", "password": "trombacule",
 "sites": [
  {"id": 1, "title": "Help & FAQ", "private": false, "rating": 1.5, "views": 12345678901234567890,
   "tags": ["a", "it's", "it's \"x\""], "owner": null, "note": "caf\u00e9\u00a0bar\\",
   "meta": {"k": [], "e": {}},
   "manuals": [
    {"id": 10, "title": "Guide", "chapters": [
      {"id": 100, "title": "Start", "articles": [
        {"id": 1000, "title": "Intro", "html_body": "<p>Hello</p>\n", "content_blocks": []},
        {"id": "a-1001", "title": "Setup?", "list_title": "Setting up",
         "html_body": "<h1>Set up</h1>\r\n<p>\u00e9\u4e2d</p>",
         "content_blocks": [{"type": "TextContent", "text": "no address"}]}]},
      {"id": 101, "title": "Empty", "articles": []}]},
    {"id": "m-11", "title": "Reference", "chapters": [
      {"id": 102, "title": "API", "articles": [
        {"id": 1002, "title": "Calls", "html_body": "<p>calls</p>", "content_blocks": []}]}]}]},
  {"id": "s2", "title": "Intern", "manuals": [
    {"id": 20, "title": "Notes", "chapters": [
      {"id": 200, "title": "All", "articles": [
        {"id": 2000, "title": "Notes: \u00e9\u4e2d\u00b2 \u00bd", "html_body": "<p>n</p>",
         "content_blocks": []}]}]}]}]
})json";

inline const std::vector<std::string> sample_credentials = {"-n", "acme", "-u", "ardlow", "-p", "trombacule"};

inline const std::string plain_warning = "Warn: Template folder not specified.  Will output HTML files only.";

// The sites answer of the sample account in literal notation.
inline const std::string sample_sites_line =
    R"x(> {'sites': [{'id': 1, 'title': 'Help & FAQ', 'private': False, 'rating': 1.5, )x"
    R"x('views': 12345678901234567890, 'tags': ['a', "it's", 'it\'s "x"'], 'owner': None, )x"
    R"x('note': 'café\xa0bar\\', 'meta': {'k': [], 'e': {}}}, {'id': 's2', 'title': 'Intern'}]})x";

// Everything a plain export of the whole sample account prints, in order.
inline const std::vector<std::string> sample_walk_lines = {
    plain_warning,
    "> Pulling sites",
    sample_sites_line,
    ">> Processing site: Help & FAQ",
    ">>> Processing manual: Guide",
    ">>>> Processing chapter: Start",
    ">>>>> Processing article: Intro",
    ">>>>> Processing article: Setting up",
    ">>>> Processing chapter: Empty",
    ">>> Processing manual: Reference",
    ">>>> Processing chapter: API",
    ">>>>> Processing article: Calls",
    ">> Processing site: Intern",
    ">>> Processing manual: Notes",
    ">>>> Processing chapter: All",
    ">>>>> Processing article: Notes: é中² ½",
};

// The pages of the sample account, as a plain export writes them.
inline const std::string page_1000 = "<p>Hello</p>\n";
inline const std::string page_1001 = "<h1>Set up</h1>\r\n<p>é中</p>";
inline const std::string page_1002 = "<p>calls</p>";
inline const std::string page_2000 = "<p>n</p>";

// The whole plain export of the sample account with folders named by ID, as read_tree gives it.
inline const std::map<std::string, std::string> whole_sample_by_id = {
    {"1/", ""},
    {"1/.folvane-export", ""},
    {"1/1000.html", page_1000},
    {"1/a-1001.html", page_1001},
    {"1/1002.html", page_1002},
    {"s2/", ""},
    {"s2/.folvane-export", ""},
    {"s2/2000.html", page_2000},
};

// Joins lines, each ended by a line break, as the exporter prints them.
inline std::string text_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

}  // namespace folvane::testing_support
