#include "templates/text_replace.h"

#include <cstring>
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
