#pragma once
// What a site folder's marker file remembers of the downloads put in place, so that the next run
// can ask for each again conditionally. The marker is a JSON-lines file: a first line naming the
// account, then one line per file placed, appended as each is placed (a later line for the same
// path replaces an earlier one). Whatever the file holds, reading it never fails: what cannot be
// used is passed over, and a marker that is not ours to read counts as holding nothing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace folvane::exporting {

struct download_record {
    std::string url;            // the address as the article gives it
    std::string path;           // the local path, relative to the site folder, "/" between parts
    std::string etag;           // the answer's ETag ("" when it had none)
    std::string last_modified;  // the answer's Last-Modified ("" when it had none)
    std::uint64_t size = 0;     // the file as placed
    std::int64_t modified = 0;  // its modification time, in the file clock's ticks

    bool operator==(const download_record&) const = default;
};

// A marker line longer than this is passed over without being kept in memory.
inline constexpr std::size_t marker_line_limit = std::size_t{64} << 10;

// The first line of a marker with records, with its line break.
std::string marker_header_line(const std::string& account);

// The line of a record, with its line break.
std::string record_line(const download_record& record);

// The record of one line (without its line break); nullopt when the line is not a usable record:
// not JSON, a member missing or of the wrong kind, a path that leaves the site folder, or a
// validator that could not be sent as a header value.
std::optional<download_record> parse_record_line(std::string_view line);

// Reads a marker's text in pieces of any size, with memory bounded by the line limit: each usable
// record is handed on as soon as its line is complete. Records count only after a header of the
// account; a last line without line break (cut by a kill) is dropped.
struct marker_reader {
    marker_reader(std::string account, std::function<void(download_record)> on_record);

    void feed(std::string_view piece);
    // The end of the text.
    void finish();

    // False once the header showed that nothing more will be used: the rest need not be read.
    bool wants_more() const { return state_ != state::ignored; }
    // Whether the text began with this account's header.
    bool header_seen() const { return state_ == state::records; }
    // Whether every line so far was the header or a usable record, the last one whole: the text
    // is then exactly what writing those records again would give (duplicates aside).
    bool all_used() const { return all_used_; }

private:
    void take_line(std::string_view line);

    std::string account_;
    std::function<void(download_record)> on_record_;
    enum class state { header, records, ignored } state_ = state::header;
    std::string line_;          // the line read so far
    bool overlong_ = false;     // the line so far passed the limit and is dropped
    bool all_used_ = true;
};

}  // namespace folvane::exporting
