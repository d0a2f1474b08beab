#pragma once
// Whole-file and whole-tree operations. Failures come back as values (fsutil/result.h); only the
// walk and the command line print them and end the run.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "fsutil/result.h"

namespace folvane::fsutil {

// No page or table of contents is written beyond this size.
inline constexpr std::uint64_t page_size_limit = std::uint64_t{1} << 30;
inline constexpr const char* page_size_reason = "larger than 1 GiB";

// What is at a path; a final link is not followed.
enum class entry_kind { nothing, folder, file, link, other };
struct entry_look {
    entry_kind kind = entry_kind::nothing;
    int error = 0;  // when not 0, the path could not be examined and `kind` means nothing
};
entry_look look_at(const std::string& path);
// The same, following links: a link reports what it points to (a broken link: nothing).
entry_look look_through(const std::string& path);

// Creates the folder with all missing parents when nothing exists at the path (following links).
// A path that cannot be examined fails like a folder that cannot be created.
result make_dir(const std::string& directory);

// Writes the bytes to directory/name through a temporary file beside it, renamed over the name
// only when complete: a failure leaves an earlier file as it was and no temporary file.
result write_file(const std::string& directory, const std::string& name, std::string_view bytes);

// The same, except that a regular file that already holds exactly these bytes is left as it is
// (same file, same modification time); `unchanged` tells which happened.
result write_changed_file(const std::string& directory, const std::string& name, std::string_view bytes,
                          bool& unchanged);

// A site being built beside its earlier copy, which it will replace.
struct earlier_site {
    std::string built;    // the folder being built
    std::string earlier;  // the site folder it replaces
    // The permission bits of a file made now (as read from one made in `built`); unknown: none
    // is kept.
    std::filesystem::perms new_file_perms = std::filesystem::perms::unknown;
};

// As `write_file`, for a page of a site being built (`site` may be null): where the earlier site
// holds a regular file at the same place with exactly these bytes and the permission bits a new
// file gets, that file is kept there (a second name for it, else a copy with its time) instead of
// a new one being written, so that it stays the same file.
result write_page(const earlier_site* site, const std::string& directory, const std::string& name,
                  std::string_view bytes);

// Reads a template file strictly in the locale's encoding (UTF-8 under the C and POSIX locales):
// UTF-8 with CR LF and lone CR turned into LF; a byte-order mark stays.
// Failure: "Error: Could not read the template file: <path>".
result read_template_file(const std::string& path, std::string& text);

// Decodes `bytes` strictly from the named encoding (as the C library names it, e.g. "UTF-8",
// "ISO-8859-1") into UTF-8 with CR LF and lone CR turned into LF. False when a byte sequence is
// invalid in that encoding or the encoding is unknown.
bool decode_template_text(std::string_view bytes, const std::string& encoding, std::string& text);

// Deletes whatever is at `to_path`, then copies the tree at `from_path` there (contents,
// modification times and permission bits; links copied as what they point to), creating parents.
// Files (at any depth) whose name `leave_out` accepts are not copied.
using name_filter = std::function<bool(const std::string& name)>;
result copy_and_overwrite(const std::string& from_path, const std::string& to_path, const name_filter& leave_out = {});

// Copies the contents of the folder `from_path` into the existing folder `to_path`, then gives
// that folder the source folder's permission bits and times.
result copy_into(const std::string& from_path, const std::string& to_path);

// Deletes whatever is at the path, a folder with everything inside; a link is removed itself.
result remove_all(const std::string& path);

// Non-stopping deletions for the site clean-up: false when something could not be deleted.
bool try_remove_tree(const std::string& path);
bool try_remove_file(const std::string& path);

}  // namespace folvane::fsutil
