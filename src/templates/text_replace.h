#pragma once
// Replacement of every occurrence, left to right, inserted text never rescanned; linear per pass.
#include <string>
#include <string_view>
#include <vector>

namespace folvane::templates {

// An empty `from` leaves the text unchanged.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

struct replacement {
    std::string from;
    std::string to;
};

// The same result as applying replace_all for each rule in order, each pass on the result of the
// previous one, but in one scan of the text: pages with hundreds of downloads stay linear.
std::string replace_in_order(std::string_view text, const std::vector<replacement>& rules);

}  // namespace folvane::templates
