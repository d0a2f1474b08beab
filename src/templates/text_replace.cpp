#include "templates/text_replace.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

namespace folvane::templates {

namespace {

// glibc's memmem uses the two-way algorithm: linear even for patterns such as "aaaa...b".
std::size_t find_from(std::string_view text, std::size_t start, std::string_view from) {
    if (start > text.size()) return std::string_view::npos;
    const void* hit = memmem(text.data() + start, text.size() - start, from.data(), from.size());
    if (hit == nullptr) return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

}  // namespace

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);

    // Matches are taken left to right and never overlap; the search resumes after each match,
    // so a replacement is never looked at again.
    std::vector<std::size_t> hits;
    for (std::size_t at = find_from(text, 0, from); at != std::string_view::npos;
         at = find_from(text, at + from.size(), from))
        hits.push_back(at);
    if (hits.empty()) return std::string(text);

    std::string result;
    result.reserve(text.size() - hits.size() * from.size() + hits.size() * to.size());
    std::size_t done = 0;
    for (std::size_t at : hits) {
        result.append(text.substr(done, at - done));
        result.append(to);
        done = at + from.size();
    }
    result.append(text.substr(done));
    return result;
}

}  // namespace folvane::templates

namespace folvane::templates {

namespace {

// A byte trie of the distinct patterns, walked from every position that can start one.
struct pattern_trie {
    struct node {
        std::vector<std::pair<unsigned char, int>> next;  // sorted by byte
        int pattern = -1;                                 // distinct pattern ending here
    };
    std::vector<node> nodes{1};
    bool starts[256] = {};
    std::size_t longest = 0;

    int child(int at, unsigned char byte) const {
        const auto& next = nodes[static_cast<std::size_t>(at)].next;
        auto it = std::lower_bound(next.begin(), next.end(), std::make_pair(byte, -1));
        return it != next.end() && it->first == byte ? it->second : -1;
    }

    int add(std::string_view pattern, int id) {
        int at = 0;
        for (char c : pattern) {
            auto byte = static_cast<unsigned char>(c);
            int found = child(at, byte);
            if (found < 0) {
                found = static_cast<int>(nodes.size());
                nodes.emplace_back();
                auto& next = nodes[static_cast<std::size_t>(at)].next;
                next.insert(std::lower_bound(next.begin(), next.end(), std::make_pair(byte, -1)),
                            std::make_pair(byte, found));
            }
            at = found;
        }
        starts[static_cast<unsigned char>(pattern[0])] = true;
        longest = std::max(longest, pattern.size());
        int& slot = nodes[static_cast<std::size_t>(at)].pattern;
        if (slot < 0) slot = id;
        return slot;
    }

    // Calls found(pattern id) for every pattern that starts at `at`.
    template <typename Found>
    void match_at(std::string_view text, std::size_t at, Found&& found) const {
        int state = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            state = child(state, static_cast<unsigned char>(text[i]));
            if (state < 0) return;
            if (nodes[static_cast<std::size_t>(state)].pattern >= 0) found(nodes[static_cast<std::size_t>(state)].pattern);
        }
    }
};

// Polynomial hashes of byte strings: equal strings always hash alike, so a collision can only
// send a page down the slow road, never change its text.
constexpr std::uint64_t hash_base = 1099511628211ull;

std::uint64_t hash_of(std::string_view s) {
    std::uint64_t h = 0;
    for (char c : s) h = h * hash_base + static_cast<unsigned char>(c) + 1;
    return h;
}

// True when some pattern could match text that an earlier rule inserted, next to any context:
// inside it, across either of its edges, or around it. Only then do the passes interact through
// inserted text, and only then is the one-scan result not the same as pass after pass.
bool may_meet_inserted_text(const pattern_trie& trie, const std::vector<replacement>& rules,
                            const std::vector<int>& pattern_of_rule, const std::vector<std::size_t>& last_rule_of_pattern) {
    // Hashes of every proper suffix, and of every substring of each length that an inserted text
    // has, over the patterns of later rules (by the last rule that uses each pattern).
    std::map<std::uint64_t, std::size_t> suffixes;  // hash -> latest rule
    std::map<std::size_t, std::map<std::uint64_t, std::size_t>> windows;  // length -> hash -> latest rule
    for (std::size_t r = 0; r < rules.size(); ++r) {
        if (pattern_of_rule[r] < 0) continue;
        if (rules[r].to.empty()) return true;  // joined neighbours could form new matches
        windows[rules[r].to.size()];
    }
    std::vector<std::uint64_t> powers(trie.longest + 1, 1);
    for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * hash_base;
    for (std::size_t id = 0; id < last_rule_of_pattern.size(); ++id) {
        std::size_t rule = last_rule_of_pattern[id];
        const std::string& p = rules[rule].from;
        std::vector<std::uint64_t> prefix(p.size() + 1, 0);
        for (std::size_t i = 0; i < p.size(); ++i) prefix[i + 1] = prefix[i] * hash_base + static_cast<unsigned char>(p[i]) + 1;
        auto range = [&](std::size_t from, std::size_t to) { return prefix[to] - prefix[from] * powers[to - from]; };
        auto note = [&](std::map<std::uint64_t, std::size_t>& table, std::uint64_t h) {
            auto [it, fresh] = table.emplace(h, rule);
            if (!fresh) it->second = std::max(it->second, rule);
        };
        for (std::size_t start = 1; start < p.size(); ++start) note(suffixes, range(start, p.size()));
        for (auto& [length, table] : windows)
            for (std::size_t start = 0; start + length <= p.size(); ++start) note(table, range(start, start + length));
    }

    for (std::size_t r = 0; r < rules.size(); ++r) {
        if (pattern_of_rule[r] < 0) continue;
        const std::string& inserted = rules[r].to;
        // A later pattern inside the inserted text, or starting in it and running past its end.
        for (std::size_t at = 0; at < inserted.size(); ++at) {
            int state = 0;
            for (std::size_t i = at; i < inserted.size() && state >= 0; ++i) {
                state = trie.child(state, static_cast<unsigned char>(inserted[i]));
                if (state >= 0 && trie.nodes[static_cast<std::size_t>(state)].pattern >= 0 &&
                    last_rule_of_pattern[static_cast<std::size_t>(trie.nodes[static_cast<std::size_t>(state)].pattern)] > r)
                    return true;
            }
            if (state > 0) return true;
        }
        // A later pattern that ends inside the inserted text, or holds all of it.
        std::uint64_t h = 0;
        for (std::size_t k = 0; k < inserted.size(); ++k) {
            h = h * hash_base + static_cast<unsigned char>(inserted[k]) + 1;
            auto it = suffixes.find(h);
            if (it != suffixes.end() && it->second > r) return true;
        }
        auto& table = windows[inserted.size()];
        auto it = table.find(hash_of(inserted));
        if (it != table.end() && it->second > r) return true;
    }
    return false;
}

std::string replace_each_pass(std::string_view text, const std::vector<replacement>& rules) {
    std::string result(text);
    for (const replacement& rule : rules) result = replace_all(result, rule.from, rule.to);
    return result;
}

struct selection {
    std::size_t start;
    std::size_t length;
    std::size_t rule;
};

}  // namespace

std::string replace_in_order(std::string_view text, const std::vector<replacement>& rules) {
    if (rules.size() <= 2) return replace_each_pass(text, rules);

    pattern_trie trie;
    std::vector<int> pattern_of_rule(rules.size(), -1);
    std::vector<std::size_t> last_rule_of_pattern;
    for (std::size_t r = 0; r < rules.size(); ++r) {
        if (rules[r].from.empty()) continue;
        int id = trie.add(rules[r].from, static_cast<int>(last_rule_of_pattern.size()));
        if (static_cast<std::size_t>(id) == last_rule_of_pattern.size()) last_rule_of_pattern.push_back(r);
        last_rule_of_pattern[static_cast<std::size_t>(id)] = r;
        pattern_of_rule[r] = id;
    }

    if (may_meet_inserted_text(trie, rules, pattern_of_rule, last_rule_of_pattern)) return replace_each_pass(text, rules);

    // Every occurrence of every pattern in the original text, in text order.
    std::vector<std::vector<std::size_t>> occurrences(last_rule_of_pattern.size());
    for (std::size_t at = 0; at < text.size(); ++at)
        if (trie.starts[static_cast<unsigned char>(text[at])])
            trie.match_at(text, at, [&](int id) { occurrences[static_cast<std::size_t>(id)].push_back(at); });

    // Each pass takes, left to right, the occurrences that earlier passes left untouched.
    std::map<std::size_t, std::size_t> covered;  // start -> end of replaced spans
    std::vector<selection> chosen;
    for (std::size_t r = 0; r < rules.size(); ++r) {
        if (pattern_of_rule[r] < 0) continue;
        std::size_t length = rules[r].from.size();
        std::size_t pass_end = 0;
        for (std::size_t start : occurrences[static_cast<std::size_t>(pattern_of_rule[r])]) {
            if (start < pass_end) continue;
            std::size_t end = start + length;
            auto after = covered.lower_bound(start);
            if (after != covered.end() && after->first < end) continue;
            if (after != covered.begin() && std::prev(after)->second > start) continue;
            covered.emplace(start, end);
            chosen.push_back({start, length, r});
            pass_end = end;
        }
    }
    std::sort(chosen.begin(), chosen.end(), [](const selection& a, const selection& b) { return a.start < b.start; });

    std::string result;
    std::size_t done = 0;
    for (const selection& s : chosen) {
        result.append(text.substr(done, s.start - done));
        result.append(rules[s.rule].to);
        done = s.start + s.length;
    }
    result.append(text.substr(done));

    return result;
}

}  // namespace folvane::templates
