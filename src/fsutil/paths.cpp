/*
 * Splits, joins and compares paths as text, without asking whether anything exists there. Windows
 * paths go through split_windows_root first, so that separators inside a drive or share prefix are
 * not taken for component breaks. split_path is built on split_last, and the two template-relative
 * functions subtract one component list from another and join what is left. Containment is decided
 * on the output of absolute_normal.
 */
#include "fsutil/paths.h"

#include "fsutil/platform.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace folvane::fsutil {

namespace {

bool is_sep(char c, path_rules rules) {
    return c == '/' || (rules == path_rules::windows && c == '\\');
}

// Bytes outside A to Z pass unchanged, so UTF-8 sequences stay intact whatever the locale.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A Windows path cut into drive ("C:" or "\\server\share"), root (one separator or nothing)
// and the rest.
struct windows_parts {
    // The views point into the text that was split, which must outlive them.
    std::string_view drive;
    std::string_view root;
    std::string_view rest;
};

windows_parts split_windows_root(std::string_view p) {
    auto sep_at = [&](std::size_t i) { return i < p.size() && is_sep(p[i], path_rules::windows); };
    auto find_sep = [&](std::size_t from) -> std::size_t {
        for (std::size_t i = from; i < p.size(); ++i)
            if (is_sep(p[i], path_rules::windows)) return i;
        return std::string_view::npos;
    };
    if (sep_at(0)) {
        if (sep_at(1)) {
            // A share (\\server\share) or a device path; \\?\UNC\server\share names its share later.
            std::size_t start = 2;
            // Starting at 8 makes the drive of \\?\UNC\server\share\x end after share; counted
            // from 2 it would end after UNC.
            if (p.size() >= 8 && p[2] == '?' && sep_at(3) &&
                equal_ignoring_ascii_case(p.substr(4, 3), "UNC") && sep_at(7))
                start = 8;
            std::size_t first = find_sep(start);
            if (first == std::string_view::npos) return {p, {}, {}};
            std::size_t second = find_sep(first + 1);
            if (second == std::string_view::npos) return {p, {}, {}};
            return {p.substr(0, second), p.substr(second, 1), p.substr(second + 1)};
        }
        return {{}, p.substr(0, 1), p.substr(1)};
    }
    if (p.size() >= 2 && p[1] == ':') {
        if (sep_at(2)) return {p.substr(0, 2), p.substr(2, 1), p.substr(3)};
        return {p.substr(0, 2), {}, p.substr(2)};
    }
    return {{}, {}, p};
}

// A root in b drops the left root and rest, while the left drive stays unless b names its own. So
// C:\a with \b gives C:\b, C:\a with D:b gives D:b, and C:\a with c:b gives c:\a\b, the same drive
// in the spelling of b.
std::string join_windows(std::string_view a, std::string_view b) {
    windows_parts left = split_windows_root(a);
    std::string drive(left.drive), root(left.root), rest(left.rest);
    windows_parts right = split_windows_root(b);
    if (!right.root.empty()) {
        if (!right.drive.empty() || drive.empty()) drive = right.drive;
        root = right.root;
        rest = right.rest;
    } else {
        bool relative = true;
        if (!right.drive.empty() && right.drive != drive) {
            if (!equal_ignoring_ascii_case(right.drive, drive)) {
                // Another drive: the left side no longer counts.
                drive = right.drive;
                root = right.root;
                rest = right.rest;
                relative = false;
            } else {
                drive = right.drive;
            }
        }
        if (relative) {
            if (!rest.empty() && !is_sep(rest.back(), path_rules::windows)) rest += '\\';
            rest += right.rest;
        }
    }
    // A share followed by a relative path still needs its separator.
    if (!rest.empty() && root.empty() && !drive.empty() && drive.back() != ':' &&
        !is_sep(drive.back(), path_rules::windows))
        return drive + "\\" + rest;
    return drive + root + rest;
}

}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::pair<std::string, std::string> split_last(std::string_view path, path_rules rules) {
    if (rules == path_rules::posix) {
        std::size_t cut = path.rfind('/');
        cut = (cut == std::string_view::npos) ? 0 : cut + 1;
        std::string_view head = path.substr(0, cut);
        std::string_view tail = path.substr(cut);
        // A head made only of separators is kept whole, since stripping it would turn an absolute
        // path into a relative one: /a gives / and a, while a//b gives a and b.
        bool only_separators = std::all_of(head.begin(), head.end(), [](char c) { return c == '/'; });
        if (!only_separators) {
            while (!head.empty() && head.back() == '/') head.remove_suffix(1);
        }
        return {std::string(head), std::string(tail)};
    }
    windows_parts parts = split_windows_root(path);
    std::size_t cut = parts.rest.size();
    while (cut > 0 && !is_sep(parts.rest[cut - 1], rules)) --cut;
    std::string_view head = parts.rest.substr(0, cut);
    std::string_view tail = parts.rest.substr(cut);
    while (!head.empty() && is_sep(head.back(), rules)) head.remove_suffix(1);
    std::string full_head;
    full_head.append(parts.drive).append(parts.root).append(head);
    return {full_head, std::string(tail)};
}

// Cuts from the end until a split changes nothing: the head equals the input for a bare root or
// empty text, the tail for a single name. Without the first stop the loop would not end on /;
// without the second, tpl would gain an empty component in front.
std::vector<std::string> split_path(std::string_view path, path_rules rules) {
    std::vector<std::string> reversed;
    std::string current(path);
    while (true) {
        auto [head, tail] = split_last(current, rules);
        if (head == current) {
            reversed.push_back(head);
            break;
        }
        if (tail == current) {
            reversed.push_back(tail);
            break;
        }
        reversed.push_back(tail);
        current = head;
    }
    return {reversed.rbegin(), reversed.rend()};
}

// Items match by value, not by place, and each removes one occurrence at most: /, srv, tpl, srv, a
// less /, srv, tpl leaves srv, a.
std::vector<std::string>& remove_list_overlap(std::vector<std::string>& larger,
                                              const std::vector<std::string>& smaller) {
    for (const std::string& item : smaller) {
        auto found = std::find(larger.begin(), larger.end(), item);
        if (found != larger.end()) larger.erase(found);
    }
    return larger;
}

std::string join(std::string_view a, std::string_view b, path_rules rules) {
    if (rules == path_rules::windows) return join_windows(a, b);
    if (!b.empty() && b.front() == '/') return std::string(b);
    std::string result(a);
    if (!result.empty() && result.back() != '/') result += '/';
    result += b;
    return result;
}

std::string join_all(const std::vector<std::string>& parts, path_rules rules) {
    if (parts.empty()) return {};
    std::string result = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) result = join(result, parts[i], rules);
    return result;
}

std::string find_relative_path(std::string_view thispath, std::string_view template_folder, path_rules rules) {
    std::vector<std::string> parts = split_path(thispath, rules);
    remove_list_overlap(parts, split_path(template_folder, rules));
    // For /srv/tpl/blog/a.html under /srv/tpl the parts left are blog and a.html; dropping the
    // last gives blog.
    if (!parts.empty()) parts.pop_back();
    return join_all(parts, rules);
}

std::string find_at_file_path(std::string_view thispath, std::string_view template_folder, path_rules rules) {
    std::vector<std::string> parts = split_path(thispath, rules);
    remove_list_overlap(parts, split_path(template_folder, rules));
    return join_all(parts, rules);
}

std::string absolute_normal(std::string_view path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // An empty path stands for the current folder. If the lookup fails, the text is normalised as
    // given and may stay relative.
    fs::path absolute = path.empty() ? fs::current_path(ec) : fs::absolute(native_path(std::string(path)), ec);
    if (ec) absolute = native_path(std::string(path));
    std::string text = utf8_path(absolute.lexically_normal());
    // Repeated and trailing separators say nothing about the place.
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        // (A Windows share keeps its leading pair.)
        bool keep_pair = platform_rules == path_rules::windows && result.size() == 1;
        if (is_sep(c, platform_rules) && !result.empty() && is_sep(result.back(), platform_rules) && !keep_pair)
            continue;
        result += c;
    }
    while (result.size() > 1 && is_sep(result.back(), platform_rules) &&
           !(platform_rules == path_rules::windows && result.size() >= 2 && result[result.size() - 2] == ':'))
        result.pop_back();
    return result;
}

bool is_same_or_inside(std::string_view inner, std::string_view outer) {
    std::string in = absolute_normal(inner);
    std::string out = absolute_normal(outer);
    if (in.size() < out.size() || in.compare(0, out.size(), out) != 0) return false;
    // Equal lengths are settled first, so that in[out.size()] below is a character of the path.
    if (in.size() == out.size()) return true;
    // Whole components only: /a/bc is not inside /a/b, but everything is inside "/".
    return is_sep(out.back(), platform_rules) || is_sep(in[out.size()], platform_rules);
}

}  // namespace folvane::fsutil
