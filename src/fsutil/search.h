#pragma once
// Recursive marker searches below a folder, in the platform's listing order.
#include <string>
#include <string_view>
#include <vector>

namespace folvane::fsutil {

// Shell wildcards: "*" any run (dots included), "?" one character, "[...]" a set ("[!...]" negated).
bool wildcard_match(std::string_view pattern, std::string_view name, bool case_insensitive);

// True when `name`, split at runs of Unicode white space, has a word exactly equal to `word`.
bool has_word(std::string_view name, std::string_view word);

// Files below `path` (top-down, each folder's files in listing order, then its subfolders'
// subtrees) whose name matches `pattern`. Results start with `path` as given. Folder links are
// listed but not entered; a missing path gives an empty list.
std::vector<std::string> find_file(std::string_view pattern, const std::string& path);

// Folders below `path` (never `path` itself) whose name has `word` as one of its words.
std::vector<std::string> find_dirs(std::string_view word, const std::string& path);

// What several find_file searches and one find_dirs search over the same tree would give, each
// list in that search's own order, from a single walk: a large tree is read once, not per pattern.
struct marker_search {
    std::vector<std::vector<std::string>> files;  // one list per pattern, in the patterns' order
    std::vector<std::string> dirs;
};
marker_search find_markers(const std::vector<std::string_view>& file_patterns, std::string_view dir_word,
                           const std::string& path);

}  // namespace folvane::fsutil
