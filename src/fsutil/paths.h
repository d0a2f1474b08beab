#pragma once
// Path arithmetic on text, with the separator rules of POSIX or Windows.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folvane::fsutil {

enum class path_rules { posix, windows };

#ifdef _WIN32
inline constexpr path_rules platform_rules = path_rules::windows;
#else
inline constexpr path_rules platform_rules = path_rules::posix;
#endif

// Head and tail at the last separator (the tail is empty when the path ends with one; the head
// keeps a root and, on Windows, the drive or share prefix).
std::pair<std::string, std::string> split_last(std::string_view path, path_rules rules = platform_rules);

// Components, root first: "/srv/tpl/a.html" -> "/", "srv", "tpl", "a.html"; "tpl/x/" -> "tpl", "x", "".
std::vector<std::string> split_path(std::string_view path, path_rules rules = platform_rules);

// Removes from `larger`, for each item of `smaller` in order, the first equal item; returns `larger`.
std::vector<std::string>& remove_list_overlap(std::vector<std::string>& larger, const std::vector<std::string>& smaller);

// The platform's join: `b` appended after a separator unless `a` is empty or already ends in one;
// an absolute `b` replaces `a`.
std::string join(std::string_view a, std::string_view b, path_rules rules = platform_rules);
std::string join_all(const std::vector<std::string>& parts, path_rules rules = platform_rules);

// The folder part of `thispath` relative to the template folder, "" when nothing remains.
std::string find_relative_path(std::string_view thispath, std::string_view template_folder,
                               path_rules rules = platform_rules);
// `thispath` itself relative to the template folder, "" for the template folder itself.
std::string find_at_file_path(std::string_view thispath, std::string_view template_folder,
                              path_rules rules = platform_rules);

// Absolute and normalised by text alone (no links resolved): "." and ".." folded, separators single.
std::string absolute_normal(std::string_view path);
// True when `inner` equals `outer` or lies inside it (both absolute and normalised).
bool is_same_or_inside(std::string_view inner, std::string_view outer);

// True when the texts are the same but for the case of ASCII letters (drive letters, host names).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace folvane::fsutil
