#pragma once
// Replacement of every occurrence, left to right, inserted text never rescanned; linear per pass.
#include <string>
#include <string_view>

namespace folvane::templates {

// An empty `from` leaves the text unchanged.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace folvane::templates
