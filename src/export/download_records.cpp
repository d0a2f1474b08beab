/*
 * Keeps the marker that tells one run what an earlier one downloaded. open_site_records must come
 * first: it loads the earlier records that still fit their files, rewrites the marker where needed
 * and leaves it open for appending. conditions_for then takes validators from those records, and
 * record_download adds a line for each placed file the marker does not hold yet. Failing to write
 * is reported to the caller, while failing to read only leaves fewer records.
 */
#include "export/download_records.h"

#include <cerrno>
#include <functional>
#include <vector>

#include "fsutil/file_stamp.h"
#include "fsutil/paths.h"
#include "fsutil/platform.h"
#include "fsutil/temp_file.h"
#include "templates/layout.h"

namespace folvane::exporting {
namespace {

// The earlier records that still describe their files. Reading stops at nothing: a marker that
// cannot be read counts as holding no records. `exact` tells whether the marker holds these
// records and nothing else, as they would be written.
std::map<std::string, download_record> read_earlier(const std::string& account, const std::string& site_folder,
                                                    bool& exact) {
    std::map<std::string, download_record> kept;
    // Stays false on the early return after a read error, so that an unreadable marker is never
    // taken for an exact one.
    exact = false;
    bool all_kept = true;
    marker_reader reader(account, [&](download_record record) {
        fsutil::file_stamp stamp;
        bool still = fsutil::stamp_of(fsutil::join(site_folder, record.path), stamp) == 0 && stamp.regular &&
                     stamp.size == record.size && stamp.modified == record.modified;
        // The key is copied here, before the record is moved from below. The last line for a path
        // decides: if it no longer fits the file, an earlier line that did fit goes too.
        auto [at, added] = kept.try_emplace(record.path);
        if (!added) all_kept = false;  // a later line for the same path replaces the earlier
        if (still) {
            at->second = std::move(record);
        } else {
            all_kept = false;
            kept.erase(at);
        }
    });
    std::ifstream in(fsutil::native_path(fsutil::join(site_folder, templates::site_marker_name)), std::ios::binary);
    std::vector<char> piece(std::size_t{64} << 10);
    while (in && reader.wants_more()) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // The last read usually comes up short and fails the stream, yet its bytes count, so
        // gcount() is fed before the loop tests again.
        reader.feed(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) return {};
    reader.finish();
    exact = reader.header_seen() && reader.all_used() && all_kept;
    return kept;
}

// Writes the marker anew through a temporary file: the header and these records.
fsutil::result rewrite_marker(const std::string& folder, const std::string& account,
                              const std::map<std::string, download_record>& records) {
    std::string path = fsutil::join(folder, templates::site_marker_name);
    fsutil::temp_file file;
    auto put = [&](const std::string& text) { return file.write(text.data(), text.size()); };
    int error = file.create(folder, ".folvane-page-");
    // The first error skips the remaining steps, so commit is reached only when the header and all
    // the records were written.
    if (error == 0) error = put(marker_header_line(account));
    for (auto it = records.begin(); error == 0 && it != records.end(); ++it) error = put(record_line(it->second));
    if (error == 0) error = file.commit(path);
    if (error != 0) return fsutil::file_failure("Could not write the file", path, fsutil::reason_of(error));
    return std::nullopt;
}

}  // namespace

fsutil::result open_site_records(const std::string& account, const std::string& site_folder,
                                 const std::string& build_folder, site_records& records) {
    // Drops whatever an earlier site left, its open stream included.
    records = site_records{};
    records.site_folder = site_folder;
    records.account = account;
    fsutil::file_stamp marker;
    std::string earlier_marker = fsutil::join(site_folder, templates::site_marker_name);
    bool ours = fsutil::stamp_of(earlier_marker, marker) == 0 && marker.regular;
    bool exact = false;
    if (ours) records.earlier = read_earlier(account, site_folder, exact);

    bool same_folder = build_folder == site_folder;
    records.in_place = same_folder;
    if (same_folder && !ours) return std::nullopt;  // not a folder this exporter made: no records
    // In place, a marker with stale or repeated lines is cut down to the kept records. A new build
    // folder gets the header alone, though `earlier` still supplies the conditions.
    if (!same_folder || !exact) {
        const std::map<std::string, download_record> none;
        if (fsutil::result failed = rewrite_marker(build_folder, account, same_folder ? records.earlier : none))
            return failed;
    }
    records.marker_path = fsutil::join(build_folder, templates::site_marker_name);
    // Append mode keeps the lines already in the marker; a plain open for writing would empty it.
    records.out.open(fsutil::native_path(records.marker_path), std::ios::binary | std::ios::app);
    if (!records.out)
        return fsutil::file_failure("Could not write the file", records.marker_path,
                                    fsutil::reason_of(errno != 0 ? errno : EIO));
    return std::nullopt;
}

const download_record* earlier_record(const site_records& records, const std::string& url, const std::string& path) {
    auto found = records.earlier.find(path);
    // Validators belong to one address, so a record for the same path from another address does
    // not count.
    if (found == records.earlier.end() || found->second.url != url) return nullptr;
    // Points into the map, so it holds only until these records are opened anew.
    return &found->second;
}

service::download_conditions conditions_for(const site_records& records, const std::string& url,
                                            const std::string& path) {
    const download_record* record = earlier_record(records, url, path);
    if (record == nullptr) return {};
    return {record->etag, record->last_modified};
}

fsutil::result record_download(site_records& records, const download_record& record) {
    // An empty path is how open_site_records marks a folder that keeps no records.
    if (records.marker_path.empty()) return std::nullopt;
    std::string line = record_line(record);
    std::size_t digest = std::hash<std::string>{}(line);
    std::size_t path_digest = std::hash<std::string>{}(record.path);
    // Lines of this run are asked first because they stand later in the marker. If the earlier
    // record was A and B was appended since, a new A must be written again, or the next run would
    // read B as the last word.
    auto appended = records.appended.find(path_digest);
    bool held = false;
    if (appended != records.appended.end()) {
        held = appended->second == digest;
    } else if (records.in_place) {
        // Only in place does the marker start out with the earlier records; in a new build folder
        // even an unchanged record has to be written once.
        auto found = records.earlier.find(record.path);
        held = found != records.earlier.end() && found->second == record;
    }
    if (held)
        return std::nullopt;  // the marker holds this very record
    // Cleared so that an older error is not given as the reason; a stream that fails without
    // setting errno is reported as EIO.
    errno = 0;
    records.out << line;
    records.out.flush();  // in the file before the next download: a kill loses nothing placed
    if (!records.out)
        return fsutil::file_failure("Could not write the file", records.marker_path,
                                    fsutil::reason_of(errno != 0 ? errno : EIO));
    // Noted only after the flush succeeded, so a line that failed never counts as held.
    records.appended[path_digest] = digest;
    return std::nullopt;
}

std::string record_path(const std::string& relative_path) {
#ifdef _WIN32
    std::string path = relative_path;
    // "images\a.png" becomes "images/a.png", the form in which records are looked up.
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
#else
    // Elsewhere a backslash is an ordinary character of a file name and must stay.
    return relative_path;
#endif
}

}  // namespace folvane::exporting
