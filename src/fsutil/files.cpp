/*
 * Reads, writes, copies and deletes files and trees, turning error numbers from lower-level calls
 * into result values, where an empty one means success. Page writes end in write_file, unless
 * write_page or write_changed_file finds a file that already holds the same bytes. Tree copies
 * recurse in copy_tree, which throws file_stop from any depth; copy_and_overwrite and copy_into
 * catch it and return the failure inside. Template text is decoded strictly to UTF-8 first, and
 * then its line breaks are unified.
 */
#include "fsutil/files.h"

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "fsutil/file_stamp.h"
#include "fsutil/paths.h"
#include "fsutil/platform.h"
#include "fsutil/same_content.h"
#include "fsutil/temp_file.h"

namespace folvane::fsutil {

namespace {

// Unwinds a tree copy to its entry point, which returns the failure as a value.
struct file_stop {
    failure what;
};

// Only for code running under a handler for file_stop, as copy_tree does; called from elsewhere,
// the exception would escape to callers that expect a result value.
[[noreturn]] void fail(std::string_view what, const std::string& path, const std::string& reason) {
    throw file_stop{file_failure(what, path, reason)};
}

// Ignores ASCII case, hyphens and underscores: "UTF-8" and "utf_8" both become "utf8", while
// "UTF-16" becomes "utf16" and is left to the ICU converter.
bool names_utf8(const std::string& encoding) {
    std::string squeezed;
    for (char c : encoding) {
        if (c == '-' || c == '_') continue;
        squeezed += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return squeezed == "utf8";
}

bool is_strict_utf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT moves `i` past the sequence and makes `c` negative when it is ill-formed, such
        // as one cut off at the end. Empty input passes.
        U8_NEXT(data, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// Goes by way of UTF-16, the form ICU converts to and from. An encoding name ICU does not know
// fails at the open.
bool convert_to_utf8(std::string_view bytes, const std::string& encoding, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(encoding.c_str(), &status);
    if (U_FAILURE(status)) return false;
    // Strict: an unmappable or invalid byte ends the conversion with an error.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // A first guess of two units per byte and two spare: 10 bytes get 22 units. Longer output
    // takes the overflow branch.
    std::u16string wide(bytes.size() * 2 + 2, u'\0');
    int32_t wide_length = 0;
    if (U_SUCCESS(status)) {
        wide_length = ucnv_toUChars(converter, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                    static_cast<int32_t>(bytes.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // ICU calls do nothing when handed a failed status, so it is cleared before the second
            // try. The first try returned the full length needed, which sizes the new buffer.
            status = U_ZERO_ERROR;
            wide.assign(static_cast<std::size_t>(wide_length) + 1, u'\0');
            ucnv_reset(converter);
            wide_length = ucnv_toUChars(converter, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                        static_cast<int32_t>(bytes.size()), &status);
        }
    }
    // Closed before the status is tested, so that a failed conversion frees the converter too.
    ucnv_close(converter);
    if (U_FAILURE(status)) return false;
    int32_t needed = 0;
    status = U_ZERO_ERROR;
    // With no buffer this call only measures, so an overflow status is the expected outcome here.
    u_strToUTF8(nullptr, 0, &needed, wide.data(), wide_length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
    out.assign(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), needed, &needed, wide.data(), wide_length, &status);
    // `out` has room for exactly `needed` bytes, without ICU's terminator, so the warning about a
    // missing one is no failure.
    return U_SUCCESS(status) || status == U_STRING_NOT_TERMINATED_WARNING;
}

std::string unify_line_breaks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // The LF of a CR LF pair is skipped, as its CR has already produced the line break:
            // "a\r\nb\rc" becomes "a\nb\nc".
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Device and inode together identify a folder whatever path or link led to it.
struct folder_identity {
    std::uint64_t device;
    std::uint64_t inode;
};

// With `into`, `to` is an existing folder that receives the contents of the folder `from`.
void copy_tree(const std::string& from, const std::string& to, std::vector<folder_identity>& open_folders, bool into,
               const name_filter& leave_out = {}) {
    path_facts facts;
    // Links are copied as what they point to.
    int error = examine_path(from, true, facts);
    // A missing path comes back as a fact and not as an error, so it is turned into one here.
    if (error == 0 && !facts.exists) error = ENOENT;
    if (error != 0) fail("Could not copy", from, reason_of(error));
    if (!facts.folder) {
        if (into) fail("Could not copy", from, reason_of(ENOTDIR));
        // Only names of entries that are not folders reach the filter. It is asked before the
        // check below, so a pipe whose name is left out does not stop the copy.
        if (leave_out && leave_out(split_last(from).second)) return;
        // Anything but a regular file (a pipe would block, a device never end) is refused.
        if (!facts.regular) fail("Could not copy", from, "not a regular file");
        bool failed_writing = false;
        error = copy_regular_file(from, to, failed_writing);
        if (error == EINVAL && !failed_writing) fail("Could not copy", from, "not a regular file");
        // `failed_writing` tells which side failed, and so which path the message names.
        if (error != 0) fail(failed_writing ? "Could not write the file" : "Could not copy", failed_writing ? to : from,
                             reason_of(error));
        return;
    }
    // A link back to a folder being copied would make the copy endless.
    for (const folder_identity& open : open_folders)
        if (facts.inode != 0 && open.device == facts.device && open.inode == facts.inode)
            fail("Could not copy", from, reason_of(ELOOP));

    // The names are read before the target is made, so an unreadable source folder leaves no empty
    // folder behind.
    std::vector<std::string> names;
    error = folder_names(from, names);
    if (error != 0) fail("Could not copy", from, reason_of(error));

    if (!into) {
        error = make_folder(to);
        if (error != 0) fail("Could not create the folder", to, reason_of(error));
    }
    // Holds just the folders between the top and this one, so two sibling links to the same folder
    // are both copied. After a throw the list is not unwound, but it belongs to the entry point
    // and ends with it.
    open_folders.push_back({facts.device, facts.inode});
    for (const std::string& name : names) {
        std::string target = join(to, name);
        // Copying into a folder that holds something of that name replaces it.
        if (into) {
            entry_look there = look_at(target);
            if (there.error != 0) fail("Could not delete", target, reason_of(there.error));
            if (there.kind != entry_kind::nothing) {
                // Folders are not merged: when both sides have "img", files found only in the old
                // "img" go with it.
                error = remove_path_tree(target);
                if (error != 0) fail("Could not delete", target, reason_of(error));
            }
        }
        // Below the top `into` is false, since nothing is left at `target` and a folder there has
        // to be created.
        copy_tree(join(from, name), target, open_folders, false, leave_out);
    }
    open_folders.pop_back();

    // The folder's own permissions and times last, after its contents are in place.
    error = copy_folder_attributes(from, to);
    if (error != 0) fail("Could not copy", from, reason_of(error));
}

entry_look look(const std::string& path, bool follow) {
    path_facts facts;
    int error = examine_path(path, follow, facts);
    if (error != 0) return {entry_kind::nothing, error};
    if (!facts.exists) return {entry_kind::nothing, 0};
    if (facts.folder) return {entry_kind::folder, 0};
    if (facts.regular) return {entry_kind::file, 0};
    if (facts.link) return {entry_kind::link, 0};
    return {entry_kind::other, 0};
}

}  // namespace

entry_look look_at(const std::string& path) { return look(path, false); }

entry_look look_through(const std::string& path) { return look(path, true); }

result make_dir(const std::string& directory) {
    // Most folders are new, and their parent is there: one call then does it.
    if (make_folder(directory) == 0) return std::nullopt;
    entry_look there = look_through(directory);
    if (there.error != 0) return file_failure("Could not create the folder", directory, reason_of(there.error));
    if (there.kind != entry_kind::nothing) return std::nullopt;
    if (int error = make_folders(directory)) return file_failure("Could not create the folder", directory, reason_of(error));
    return std::nullopt;
}

result write_file(const std::string& directory, const std::string& name, std::string_view bytes) {
    std::string path = join(directory, name);
    // Checked before the temporary file is created. Exactly page_size_limit bytes are still
    // accepted.
    if (bytes.size() > page_size_limit) return file_failure("Could not write the file", path, page_size_reason);
    temp_file file;
    int error = file.create(directory, ".folvane-page-");
    // Each step runs only if those before it returned 0, so the first error is the one reported.
    if (error == 0) error = file.write(bytes.data(), bytes.size());
    if (error == 0) error = file.commit(path);
    if (error != 0) return file_failure("Could not write the file", path, reason_of(error));
    return std::nullopt;
}

result write_page(const earlier_site* site, const std::string& directory, const std::string& name,
                  std::string_view bytes) {
    // The prefix must end at a separator or at the end of the path: with "/out/a" as `built`,
    // "/out/a/b" is inside but "/out/ab" is not.
    bool inside = site != nullptr && directory.compare(0, site->built.size(), site->built) == 0 &&
                  (directory.size() == site->built.size() || directory[site->built.size()] == '/' ||
                   directory[site->built.size()] == '\\');
    if (!inside || site->new_file_perms == std::filesystem::perms::unknown || bytes.size() > page_size_limit)
        return write_file(directory, name, bytes);
    // Swaps the leading folder: with `built` "/out/new" and `earlier` "/out/old", a page in
    // "/out/new/ch1" is looked for in "/out/old/ch1".
    std::string earlier = join(site->earlier + directory.substr(site->built.size()), name);
    // A failure to keep the earlier file is not reported; the page is then written in the usual
    // way.
    if (regular_file_holds(earlier, bytes, site->new_file_perms) && keep_as(earlier, join(directory, name)) == 0)
        return std::nullopt;
    return write_file(directory, name, bytes);
}

result write_changed_file(const std::string& directory, const std::string& name, std::string_view bytes,
                          bool& unchanged) {
    // Set before the write, so it is false as well when the write fails.
    unchanged = file_holds(join(directory, name), bytes);
    if (unchanged) return std::nullopt;
    return write_file(directory, name, bytes);
}

bool decode_template_text(std::string_view bytes, const std::string& encoding, std::string& text) {
    std::string decoded;
    if (names_utf8(encoding)) {
        if (!is_strict_utf8(bytes)) return false;
        decoded.assign(bytes);
    } else if (!convert_to_utf8(bytes, encoding, decoded)) {
        return false;
    }
    // `text` is assigned only here, so a failed decoding leaves the caller's string as it was.
    text = unify_line_breaks(decoded);
    return true;
}

result read_template_file(const std::string& path, std::string& text) {
    std::string bytes;
    if (read_regular_file(path, bytes) != 0 || !decode_template_text(bytes, text_file_encoding(), text))
        return failure{1, "Error: Could not read the template file: " + path};
    return std::nullopt;
}

result remove_all(const std::string& path) {
    entry_look found = look_at(path);
    if (found.error != 0) return file_failure("Could not delete", path, reason_of(found.error));
    if (found.kind == entry_kind::nothing) return std::nullopt;
    if (int error = remove_path_tree(path)) return file_failure("Could not delete", path, reason_of(error));
    return std::nullopt;
}

result copy_and_overwrite(const std::string& from_path, const std::string& to_path, const name_filter& leave_out) {
    // The target is deleted before the source is examined: a copy that then fails does not bring
    // it back, and `from_path` must not lie inside `to_path`.
    if (result removed = remove_all(to_path)) return removed;
    std::string parent = split_last(to_path).first;
    // The parent is there nearly always: looked at first, it costs one call.
    if (!parent.empty() && look_through(parent).kind != entry_kind::folder)
        if (result made = make_dir(parent)) return made;
    try {
        std::vector<folder_identity> open_folders;
        copy_tree(from_path, to_path, open_folders, false, leave_out);
    } catch (const file_stop& stop) {
        // What was copied before the failure stays at `to_path`.
        return stop.what;
    }
    return std::nullopt;
}

result copy_into(const std::string& from_path, const std::string& to_path) {
    try {
        std::vector<folder_identity> open_folders;
        // Entries of `to_path` whose names the source lacks stay as they are.
        copy_tree(from_path, to_path, open_folders, true);
    } catch (const file_stop& stop) {
        return stop.what;
    }
    return std::nullopt;
}

// Works as remove_all does but gives up the reason for a failure. Nothing at the path counts as
// success.
bool try_remove_tree(const std::string& path) {
    entry_look found = look_at(path);
    if (found.error != 0) return false;
    if (found.kind == entry_kind::nothing) return true;
    return remove_path_tree(path) == 0;
}

bool try_remove_file(const std::string& path) {
    entry_look found = look_at(path);
    if (found.error != 0) return false;
    if (found.kind == entry_kind::nothing) return true;
    return remove_one_file(path) == 0;
}

}  // namespace folvane::fsutil
