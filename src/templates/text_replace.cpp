#include "templates/text_replace.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <vector>

namespace folvane::templates {

namespace {

#ifdef _WIN32
// Windows' C library has no memmem; Boyer-Moore-Horspool stays fast on page text.
std::size_t find_from(std::string_view text, std::size_t start, std::string_view from) {
    if (start > text.size()) return std::string_view::npos;
    auto hit = std::search(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                           std::boyer_moore_horspool_searcher(from.begin(), from.end()));
    if (hit == text.end()) return std::string_view::npos;
    return static_cast<std::size_t>(hit - text.begin());
}
#else
// glibc's memmem uses the two-way algorithm: linear even for patterns such as "aaaa...b".
std::size_t find_from(std::string_view text, std::size_t start, std::string_view from) {
    if (start > text.size()) return std::string_view::npos;
    const void* hit = memmem(text.data() + start, text.size() - start, from.data(), from.size());
    if (hit == nullptr) return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}
#endif

}  // namespace

std::optional<std::string> replace_all(std::string_view text, std::string_view from, std::string_view to,
                                       std::size_t limit) {
    if (from.empty()) {
        if (text.size() > limit) return std::nullopt;
        return std::string(text);
    }

    // Matches are taken left to right and never overlap; the search resumes after each match,
    // so a replacement is never looked at again.
    std::vector<std::size_t> hits;
    for (std::size_t at = find_from(text, 0, from); at != std::string_view::npos;
         at = find_from(text, at + from.size(), from))
        hits.push_back(at);
    // Known before anything is built: many placeholders filled with a long text must not ask for
    // more memory than a page may take.
    std::size_t kept = text.size() - hits.size() * from.size();
    if (kept > limit || (to.size() != 0 && hits.size() > (limit - kept) / to.size())) return std::nullopt;
    if (hits.empty()) return std::string(text);

    std::string result;
    result.reserve(kept + hits.size() * to.size());
    std::size_t done = 0;
    for (std::size_t at : hits) {
        result.append(text.substr(done, at - done));
        result.append(to);
        done = at + from.size();
    }
    result.append(text.substr(done));
    return result;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    return *replace_all(text, from, to, no_size_limit);
}

namespace {

// A byte trie in one array: each node lists its children as a chain of siblings, so building
// it costs no allocation per node (it is built for every page). Few nodes have more than one child.
struct byte_trie {
    struct node {
        int first_child = -1;
        int next_sibling = -1;
        unsigned char byte = 0;
        int pattern = -1;  // distinct pattern ending here
    };
    std::vector<node> nodes{1};

    int child(int at, unsigned char byte) const {
        for (int c = nodes[static_cast<std::size_t>(at)].first_child; c >= 0;
             c = nodes[static_cast<std::size_t>(c)].next_sibling)
            if (nodes[static_cast<std::size_t>(c)].byte == byte) return c;
        return -1;
    }

    // Follows the path of `text`, adding what is missing; calls visit(node) for every node on it
    // after the root and returns the last.
    template <typename Visit>
    int insert(std::string_view text, Visit&& visit) {
        int at = 0;
        for (char c : text) {
            auto byte = static_cast<unsigned char>(c);
            int found = child(at, byte);
            if (found < 0) {
                found = static_cast<int>(nodes.size());
                node fresh;
                fresh.byte = byte;
                fresh.next_sibling = nodes[static_cast<std::size_t>(at)].first_child;
                nodes.push_back(fresh);
                nodes[static_cast<std::size_t>(at)].first_child = found;
            }
            at = found;
            visit(at);
        }
        return at;
    }
};

// The distinct patterns, walked from every position that can start one.
struct pattern_trie {
    byte_trie shape;
    bool starts[256] = {};

    int child(int at, unsigned char byte) const { return shape.child(at, byte); }
    int pattern_at(int at) const { return shape.nodes[static_cast<std::size_t>(at)].pattern; }

    int add(std::string_view pattern, int id) {
        int at = shape.insert(pattern, [](int) {});
        starts[static_cast<unsigned char>(pattern[0])] = true;
        int& slot = shape.nodes[static_cast<std::size_t>(at)].pattern;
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
            if (pattern_at(state) >= 0) found(pattern_at(state));
        }
    }
};

// The inserted texts. Each node keeps the earliest rule whose inserted text passes through it,
// and the earliest whose inserted text ends there.
struct inserted_trie {
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    byte_trie shape;
    std::vector<std::size_t> earliest_through{none};
    std::vector<std::size_t> earliest_ending{none};

    void add(std::string_view inserted, std::size_t rule) {
        int end = shape.insert(inserted, [&](int at) {
            auto node = static_cast<std::size_t>(at);
            if (node >= earliest_through.size()) {
                earliest_through.resize(node + 1, none);
                earliest_ending.resize(node + 1, none);
            }
            earliest_through[node] = std::min(earliest_through[node], rule);
        });
        auto& ending = earliest_ending[static_cast<std::size_t>(end)];
        ending = std::min(ending, rule);
    }
};

// True when some pattern could match text that an earlier rule inserted, next to any context:
// inside it, across either of its edges, or around it. Only then do the passes interact through
// inserted text, and only then is the one-scan result not the same as pass after pass.
// Each walk below stops at the first byte that the tries do not share, so the cost grows with the
// total length of the rules alone: cheap enough for every page, small ones included.
bool may_meet_inserted_text(const pattern_trie& trie, const std::vector<replacement>& rules,
                            const std::vector<int>& pattern_of_rule, const std::vector<std::size_t>& last_rule_of_pattern) {
    inserted_trie inserted_texts;
    for (std::size_t r = 0; r < rules.size(); ++r) {
        if (pattern_of_rule[r] < 0) continue;
        if (rules[r].to.empty()) return true;  // joined neighbours could form new matches
        inserted_texts.add(rules[r].to, r);
    }

    for (std::size_t r = 0; r < rules.size(); ++r) {
        if (pattern_of_rule[r] < 0) continue;
        const std::string& inserted = rules[r].to;
        // A later pattern inside the inserted text, or starting in it and running past its end.
        for (std::size_t at = 0; at < inserted.size(); ++at) {
            int state = 0;
            for (std::size_t i = at; i < inserted.size() && state >= 0; ++i) {
                state = trie.child(state, static_cast<unsigned char>(inserted[i]));
                if (state >= 0 && trie.pattern_at(state) >= 0 &&
                    last_rule_of_pattern[static_cast<std::size_t>(trie.pattern_at(state))] > r)
                    return true;
            }
            if (state > 0) return true;
        }
    }

    // A pattern that holds a whole earlier inserted text, or whose end runs into the start of one:
    // from each place in the pattern, follow the inserted texts' trie as far as the pattern goes.
    for (std::size_t id = 0; id < last_rule_of_pattern.size(); ++id) {
        std::size_t rule = last_rule_of_pattern[id];
        const std::string& p = rules[rule].from;
        for (std::size_t start = 0; start < p.size(); ++start) {
            int state = 0;
            std::size_t i = start;
            for (; i < p.size(); ++i) {
                state = inserted_texts.shape.child(state, static_cast<unsigned char>(p[i]));
                if (state < 0) break;
                if (inserted_texts.earliest_ending[static_cast<std::size_t>(state)] < rule) return true;
            }
            if (i == p.size() && state > 0 && inserted_texts.earliest_through[static_cast<std::size_t>(state)] < rule)
                return true;
        }
    }
    return false;
}

std::optional<std::string> replace_each_pass(std::string_view text, const std::vector<replacement>& rules,
                                             std::size_t limit) {
    if (text.size() > limit) return std::nullopt;
    std::string result(text);
    for (const replacement& rule : rules) {
        std::optional<std::string> next = replace_all(result, rule.from, rule.to, limit);
        if (!next) return std::nullopt;
        result = std::move(*next);
    }
    return result;
}

// Below this many bytes one pass per rule is the faster road (measured with 8 to 128 rules).
constexpr std::size_t short_text = 8 * 1024;

struct selection {
    std::size_t start;
    std::size_t length;
    std::size_t rule;
};

}  // namespace

std::optional<std::string> replace_in_order(std::string_view text, const std::vector<replacement>& rules,
                                            std::size_t limit) {
    // The one scan has a set-up cost per rule (two small tries and the check) that outweighs a
    // scan per rule on short texts, which most article pages are.
    if (rules.size() <= 2 || text.size() <= short_text) return replace_each_pass(text, rules, limit);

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

    if (may_meet_inserted_text(trie, rules, pattern_of_rule, last_rule_of_pattern)) return replace_each_pass(text, rules, limit);

    // Every occurrence of every pattern in the original text, each pattern's in text order. When
    // the patterns begin with only a few different bytes (addresses, placeholders), memchr leaps
    // between the places where one can begin, once for each such byte.
    std::vector<std::vector<std::size_t>> occurrences(last_rule_of_pattern.size());
    auto note = [&](std::size_t at) {
        trie.match_at(text, at, [&](int id) { occurrences[static_cast<std::size_t>(id)].push_back(at); });
    };
    std::vector<int> first_bytes;
    for (int byte = 0; byte < 256; ++byte)
        if (trie.starts[byte]) first_bytes.push_back(byte);
    if (first_bytes.size() <= 4) {
        const char* begin = text.data();
        const char* end = begin + text.size();
        for (int byte : first_bytes) {
            for (const char* at = begin; at < end; ++at) {
                at = static_cast<const char*>(std::memchr(at, byte, static_cast<std::size_t>(end - at)));
                if (at == nullptr) break;
                note(static_cast<std::size_t>(at - begin));
            }
        }
    } else {
        for (std::size_t at = 0; at < text.size(); ++at)
            if (trie.starts[static_cast<unsigned char>(text[at])]) note(at);
    }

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

    // The size after each pass, as the passes one by one would have it: none may pass the limit.
    std::vector<long double> growth(rules.size(), 0);
    for (const selection& s : chosen)
        growth[s.rule] += static_cast<long double>(rules[s.rule].to.size()) - static_cast<long double>(s.length);
    long double running = static_cast<long double>(text.size());
    if (running > static_cast<long double>(limit)) return std::nullopt;
    for (long double step : growth) {
        running += step;
        if (running > static_cast<long double>(limit)) return std::nullopt;
    }
    auto size = static_cast<std::size_t>(running);

    std::string result;
    result.reserve(size);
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
