#pragma once
// Whole-file and whole-tree operations. Every failure prints "Error: <what>: <path> (<reason>)"
// and ends the run with status 1.
#include <string>
#include <string_view>
#include <vector>

namespace folvane::fsutil {

// Creates the folder with all missing parents when nothing exists at the path.
void make_dir(const std::string& directory);

// Creates or truncates directory/name and writes the bytes as they are.
void write_file(const std::string& directory, const std::string& name, std::string_view bytes);

// Reads a template file strictly in the locale's encoding (UTF-8 under the C and POSIX locales),
// returns UTF-8 with CR LF and lone CR turned into LF; a byte-order mark stays.
// Failure: "Error: Could not read the template file: <path>", status 1.
std::string read_template_file(const std::string& path);

// Decodes `bytes` strictly from the named encoding (as the C library names it, e.g. "UTF-8",
// "ISO-8859-1") into UTF-8 with CR LF and lone CR turned into LF. False when a byte sequence is
// invalid in that encoding or the encoding is unknown.
bool decode_template_text(std::string_view bytes, const std::string& encoding, std::string& text);

// Deletes whatever is at `to_path`, then copies the tree at `from_path` there (contents,
// modification times and permission bits; links copied as what they point to), creating parents.
void copy_and_overwrite(const std::string& from_path, const std::string& to_path);

// Non-stopping deletions for the site clean-up: false when something could not be deleted.
bool try_remove_tree(const std::string& path);
bool try_remove_file(const std::string& path);

}  // namespace folvane::fsutil
