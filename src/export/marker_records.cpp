/*
 * Turns download records into single JSON lines and reads such lines back from text that arrives
 * in pieces. The writing and reading halves share one form: the reader writes each line it accepts
 * again and compares, so a line that is usable but spelled differently still counts while
 * all_used_ turns false. The reader starts in the header state and moves once, to records or to
 * ignored, and never back. The whole text goes through feed in order, then finish is called; only
 * after that does all_used_ speak for the last line too.
 */
#include "export/marker_records.h"

#include <charconv>
#include <utility>

#include "json/json_text.h"
#include "json/reader.h"

namespace folvane::exporting {
namespace {

// Validators go back to the server as header values: printable ASCII only, so that a marker
// edited by hand cannot add a line to a request.
bool sendable(std::string_view value) {
    // Works whether char is signed or not: byte 0xC3 is either negative, so below 0x20, or 195, so
    // above 0x7E. An empty value passes, as a record may lack either validator.
    for (char c : value)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// A path that names a file below the site folder and nothing else.
bool inside_site(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('/', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        // The empty part catches "a//b" and also "a/", where the last round starts at the end of
        // the path. A backslash is refused because Windows takes it as a separator, so "a\..\b"
        // would otherwise pass as one part.
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos)
            return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

template <typename Number>
bool read_integer(const json::value* v, Number& out) {
    if (v == nullptr || !v->is_integer()) return false;
    std::string_view digits = v->text();
    // An unsigned Number refuses "-1", and a value too large for the type is an error rather than
    // being cut. The check on end refuses text of which just the first digits were read.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return error == std::errc{} && end == digits.data() + digits.size();
}

bool read_text(const json::value* v, std::string& out, bool required) {
    // A missing optional member leaves out as it was, empty in a fresh record. One that is present
    // but not a string is refused even when optional.
    if (v == nullptr) return !required;
    if (!v->is_string()) return false;
    out = v->text();
    return true;
}

// Account names are host name labels: letter case does not tell two apart.
bool same_account(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::string marker_header_line(const std::string& account) {
    json::value header = json::make_object();
    header.set("account", json::make_string(account));
    header.set("records", json::make_integer("1"));
    return json::to_json_line(header) + "\n";
}

std::string record_line(const download_record& record) {
    json::value line = json::make_object();
    line.set("url", json::make_string(record.url));
    line.set("path", json::make_string(record.path));
    // An absent validator is left out rather than written as "". A line holding "etag":""
    // therefore parses, yet differs from what is written here and clears all_used_.
    if (!record.etag.empty()) line.set("etag", json::make_string(record.etag));
    if (!record.last_modified.empty()) line.set("last_modified", json::make_string(record.last_modified));
    line.set("size", json::make_integer(std::to_string(record.size)));
    line.set("modified", json::make_integer(std::to_string(record.modified)));
    return json::to_json_line(line) + "\n";
}

std::optional<download_record> parse_record_line(std::string_view line) {
    json::parse_result parsed = json::parse(line);
    if (!parsed.ok || !parsed.doc.is_object()) return std::nullopt;
    const json::value& doc = parsed.doc;
    download_record record;
    if (!read_text(doc.find("url"), record.url, true) || record.url.empty() ||
        !read_text(doc.find("path"), record.path, true) || !inside_site(record.path) ||
        !read_text(doc.find("etag"), record.etag, false) || !sendable(record.etag) ||
        !read_text(doc.find("last_modified"), record.last_modified, false) || !sendable(record.last_modified) ||
        !read_integer(doc.find("size"), record.size) || !read_integer(doc.find("modified"), record.modified))
        return std::nullopt;
    return record;
}

marker_reader::marker_reader(std::string account, std::function<void(download_record)> on_record)
    : account_(std::move(account)), on_record_(std::move(on_record)) {}

void marker_reader::feed(std::string_view piece) {
    while (!piece.empty() && state_ != state::ignored) {
        std::size_t end = piece.find('\n');
        std::string_view part = piece.substr(0, end);
        if (!overlong_) {
            // Tested before appending, so line_ never holds more than the limit; a line of exactly
            // 65,536 bytes is still taken.
            if (line_.size() + part.size() > marker_line_limit) {
                overlong_ = true;
                line_.clear();
                line_.shrink_to_fit();
            } else {
                line_.append(part);
            }
        }
        // The line goes on in the next piece; line_ or overlong_ carries it over.
        if (end == std::string_view::npos) return;
        if (overlong_) {
            all_used_ = false;
            if (state_ == state::header) state_ = state::ignored;  // too long to be the header
        } else {
            take_line(line_);
        }
        line_.clear();
        overlong_ = false;
        piece.remove_prefix(end + 1);
    }
}

void marker_reader::finish() {
    // An empty text ends in the header state and so counts as not all used, like one with a
    // foreign header.
    if (!line_.empty() || overlong_ || state_ != state::records) all_used_ = false;
    line_.clear();
    overlong_ = false;
}

void marker_reader::take_line(std::string_view line) {
    if (state_ == state::header) {
        json::parse_result parsed = json::parse(line);
        const json::value* account = parsed.ok ? parsed.doc.find("account") : nullptr;
        const json::value* version = parsed.ok ? parsed.doc.find("records") : nullptr;
        bool ours = account && account->is_string() && same_account(account->text(), account_) && version &&
                    version->is_integer() && version->text() == "1";
        state_ = ours ? state::records : state::ignored;
        // With the account in other letter case the records are still used, but the header is not
        // the one written for this run, so all_used_ turns false.
        if (!ours || std::string(line) + "\n" != marker_header_line(account_)) all_used_ = false;
        return;
    }
    std::optional<download_record> record = parse_record_line(line);
    if (!record || record_line(*record) != std::string(line) + "\n") {
        all_used_ = false;  // also a usable line that is not written as this exporter writes it
        if (!record) return;
    }
    on_record_(std::move(*record));
}

}  // namespace folvane::exporting
