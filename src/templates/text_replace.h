#pragma once
// Replacement of every occurrence, left to right, inserted text never rescanned; linear per pass.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::templates {

inline constexpr std::size_t no_size_limit = std::numeric_limits<std::size_t>::max();

// An empty `from` leaves the text unchanged. nullopt, without building anything, when the result
// would be longer than `limit` bytes.
std::optional<std::string> replace_all(std::string_view text, std::string_view from, std::string_view to,
                                       std::size_t limit);
// The same without a limit.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

struct replacement {
    std::string from;
    std::string to;
};

// The same result as applying replace_all for each rule in order, each pass on the result of the
// previous one, but in one scan of the text: pages with hundreds of downloads stay linear.
// nullopt when a result (of any pass) would be longer than `limit` bytes.
std::optional<std::string> replace_in_order(std::string_view text, const std::vector<replacement>& rules,
                                            std::size_t limit = no_size_limit);

}  // namespace folvane::templates
