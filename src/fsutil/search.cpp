/*
 * Finds files by wildcard and folders by a word of their name, in a recursive walk that hands each
 * readable folder's listing to a callback before descending. Patterns and names are turned into
 * code points first, so that "?" takes one character rather than one byte. The pattern then
 * becomes a list of items, which the matcher runs against the name. Word search works on the UTF-8
 * bytes directly and decodes only to find white space.
 */
#include "fsutil/search.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "fsutil/paths.h"
#include "fsutil/platform.h"

namespace folvane::fsutil {

namespace {

// Code points of a name; a byte that is not valid UTF-8 stands for itself as one character
// (mapped to U+DC80..U+DCFF), so any name can still be matched.
std::u32string code_points(std::string_view text, bool lower) {
    std::u32string out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            // Valid UTF-8 never yields this range, so a stray byte cannot be confused with a real
            // character. The position goes back to just after the first bad byte, because the
            // macro may have skipped several: a name ending in the bytes E2 82 gives U+DCE2 and
            // U+DC82.
            c = 0xDC00 + bytes[start];
            i = start + 1;
        } else if (lower) {
            c = u_tolower(c);
        }
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

// One step of a compiled pattern. Only a literal uses `ch`; only a set uses `negated` and
// `ranges`, where a single member is a range with equal ends.
struct pattern_item {
    enum kind_t { literal, any_one, any_run, set } kind = literal;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
};

// Reads a bracketed set starting after its "["; returns false when it has no closing "]", in
// which case the "[" is an ordinary character.
bool read_set(const std::u32string& pattern, std::size_t& pos, pattern_item& item) {
    // The search for the closing bracket starts after a leading "!" and a "]" in first place, so
    // "[!]a]" is one set that excludes "]" and "a".
    std::size_t end = pos;
    if (end < pattern.size() && pattern[end] == U'!') ++end;
    if (end < pattern.size() && pattern[end] == U']') ++end;
    while (end < pattern.size() && pattern[end] != U']') ++end;
    // Neither `pos` nor `item` has been changed yet, so the caller can go on with the "[" as a
    // literal.
    if (end >= pattern.size()) return false;
    item.kind = pattern_item::set;
    std::size_t i = pos;
    if (pattern[i] == U'!') {
        item.negated = true;
        ++i;
    }
    // The first character is always a member, even "]" or "-"; "x-y" is a range (empty when x > y).
    while (i < end) {
        char32_t c = pattern[i];
        // A hyphen makes a range only with a member after it inside the set: "[a-]" holds "a" and
        // "-", while "[a-c-e]" holds a to c, "-" and "e".
        if (i + 2 < end && pattern[i + 1] == U'-') {
            item.ranges.emplace_back(c, pattern[i + 2]);
            i += 3;
        } else {
            item.ranges.emplace_back(c, c);
            ++i;
        }
    }
    pos = end + 1;
    return true;
}

// An unclosed set falls through to the literal case with the position unmoved, so "[ab" becomes
// the three literals "[", "a" and "b".
std::vector<pattern_item> compile(const std::u32string& pattern) {
    std::vector<pattern_item> items;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        char32_t c = pattern[pos++];
        pattern_item item;
        if (c == U'*') {
            // Adjacent stars match the same as one.
            if (!items.empty() && items.back().kind == pattern_item::any_run) continue;
            item.kind = pattern_item::any_run;
        } else if (c == U'?') {
            item.kind = pattern_item::any_one;
        } else if (c == U'[' && read_set(pattern, pos, item)) {
            // item filled in
        } else {
            item.ch = c;
        }
        items.push_back(std::move(item));
    }
    return items;
}

bool matches_one(const pattern_item& item, char32_t c) {
    switch (item.kind) {
        case pattern_item::literal: return item.ch == c;
        case pattern_item::any_one: return true;
        case pattern_item::set: {
            bool inside = false;
            for (const auto& [low, high] : item.ranges)
                if (low <= c && c <= high) inside = true;
            return inside != item.negated;
        }
        // The matcher handles runs itself before it asks about a single character.
        case pattern_item::any_run: return false;
    }
    return false;
}

// Lists one folder: (subfolders with whether each is a link, files). False when it cannot be read.
struct listing {
    std::vector<std::pair<std::string, bool>> folders;
    std::vector<std::string> files;
};

bool list_folder(const std::string& folder, listing& out) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(native_path(folder), ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        // Kept apart from `ec`, so an entry that cannot be examined is listed as a file instead of
        // ending the listing.
        std::error_code ignored;
        std::string name = utf8_path(it->path().filename());
        // A link to a folder counts as a folder; a broken link as a file.
        bool is_folder = it->is_directory(ignored);
        if (is_folder) {
            bool is_link = it->is_symlink(ignored);
            out.folders.emplace_back(std::move(name), is_link);
        } else {
            out.files.push_back(std::move(name));
        }
    }
    // A failed increment turns the iterator into the end one and leaves the loop as a finished
    // listing would; only `ec` tells them apart.
    return !ec;
}

// Top-down walk: the folder's own entries first, then each real subfolder's subtree.
template <typename Visit>
void walk(const std::string& folder, const Visit& visit) {
    listing entries;
    // A folder whose listing breaks off is skipped whole, with its subtree; the walk goes on with
    // its siblings.
    if (!list_folder(folder, entries)) return;
    visit(folder, entries);
    // Not entering links also keeps a link to a parent folder from making the walk endless.
    for (const auto& [name, is_link] : entries.folders)
        if (!is_link) walk(join(folder, name), visit);
}

}  // namespace

// Matches greedily with one point of return, the latest star. Earlier stars need no second try,
// since each took the shortest run that let the items after it match.
bool wildcard_match(std::string_view pattern, std::string_view name, bool case_insensitive) {
    std::vector<pattern_item> items = compile(code_points(pattern, case_insensitive));
    std::u32string text = code_points(name, case_insensitive);
    std::size_t p = 0, t = 0;
    std::size_t star = std::string::npos, star_t = 0;
    while (t < text.size()) {
        if (p < items.size() && items[p].kind == pattern_item::any_run) {
            star = p++;
            star_t = t;
        } else if (p < items.size() && matches_one(items[p], text[t])) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            // The star takes one character more and the items after it start again. For "*ab"
            // against "aab", the "a" matches at 0, "b" fails at 1, and the retry from 1 matches
            // both.
            p = star + 1;
            t = ++star_t;
        } else {
            return false;
        }
    }
    while (p < items.size() && items[p].kind == pattern_item::any_run) ++p;
    // The name is used up, so an item left over still wants a character: "a?" does not match "a".
    return p == items.size();
}

// Names split into words at the characters with the Unicode White_Space property.
bool separates_words(UChar32 c) { return u_isUWhiteSpace(c); }

// Offsets are in bytes, and `word_start` is -1 between words. A started word has at least one
// byte, so an empty `word` is never found.
bool has_word(std::string_view name, std::string_view word) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    int32_t length = static_cast<int32_t>(name.size());
    int32_t i = 0;
    int32_t word_start = -1;
    auto check = [&](int32_t end) {
        return word_start >= 0 && name.substr(word_start, end - word_start) == word;
    };
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // An invalid byte gives a negative value and stays part of the word around it.
        if (c >= 0 && separates_words(c)) {
            if (check(start)) return true;
            word_start = -1;
        } else if (word_start < 0) {
            word_start = start;
        }
    }
    // The last word has no white space after it to trigger the check.
    return check(length);
}

std::vector<std::string> find_file(std::string_view pattern, const std::string& path) {
    std::vector<std::string> found;
    // Case is ignored only under Windows path rules; folder words are compared exactly everywhere.
    bool fold_case = platform_rules == path_rules::windows;
    walk(path, [&](const std::string& folder, const listing& entries) {
        for (const std::string& name : entries.files)
            if (wildcard_match(pattern, name, fold_case)) found.push_back(join(folder, name));
    });
    return found;
}

std::vector<std::string> find_dirs(std::string_view word, const std::string& path) {
    std::vector<std::string> found;
    walk(path, [&](const std::string& folder, const listing& entries) {
        for (const auto& entry : entries.folders)
            if (has_word(entry.first, word)) found.push_back(join(folder, entry.first));
    });
    return found;
}

marker_search find_markers(const std::vector<std::string_view>& file_patterns, std::string_view dir_word,
                           const std::string& path) {
    marker_search found;
    // Sized up front, so a pattern without matches still has its empty list at its own index.
    found.files.resize(file_patterns.size());
    bool fold_case = platform_rules == path_rules::windows;
    walk(path, [&](const std::string& folder, const listing& entries) {
        // A file that matches several patterns goes into each of their lists.
        for (std::size_t i = 0; i < file_patterns.size(); ++i)
            for (const std::string& name : entries.files)
                if (wildcard_match(file_patterns[i], name, fold_case)) found.files[i].push_back(join(folder, name));
        for (const auto& entry : entries.folders)
            if (has_word(entry.first, dir_word)) found.dirs.push_back(join(folder, entry.first));
    });
    return found;
}

}  // namespace folvane::fsutil
