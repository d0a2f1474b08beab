#pragma once
// The download records of one site folder over a run: those the earlier export left in the
// marker, still true of the files they describe, decide which downloads are asked for
// conditionally; each file this run puts in place is appended to the marker as it is placed, so
// that a run killed halfway is known to the next.
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>

#include "export/marker_records.h"
#include "fsutil/result.h"
#include "service/downloads.h"

namespace folvane::exporting {

struct site_records {
    std::string site_folder;  // where the earlier export's files are
    std::string marker_path;  // the marker this run appends to; "" when it keeps no records
    std::string account;
    // Local path -> the earlier export's record, kept only while the file still has the
    // recorded size and modification time. Not changed during the run: every decision is taken
    // from the same records, whatever order the answers come in.
    std::map<std::string, download_record> earlier;
    // Written where the earlier site stands (plain mode): the marker appended to holds the earlier
    // records, and a recorded file is the download's own file.
    bool in_place = false;
    // Local path (a digest of it) -> the line appended for it in this run (a digest), so that a
    // record is not appended again unchanged; digests keep a site of many files small.
    std::unordered_map<std::size_t, std::size_t> appended;
    std::ofstream out;
};

// Starts the records of a site. The earlier records are read from the marker of `site_folder`
// (none when it is not a regular file, cannot be read, or is not this account's); this run's go
// to the marker of `build_folder`. When the two are the same folder (plain mode) the marker is
// first rewritten to hold just the earlier records, unless it holds exactly those already; a new
// build folder's marker starts with no records. A site folder without a marker (plain mode: a
// folder the exporter did not create) keeps no records at all. Fails only when a marker cannot be
// written.
fsutil::result open_site_records(const std::string& account, const std::string& site_folder,
                                 const std::string& build_folder, site_records& records);

// The earlier record of a download, when it is one for this address at this local path ("/"
// between parts, relative to the site folder); nullptr otherwise.
const download_record* earlier_record(const site_records& records, const std::string& url, const std::string& path);

// How a download is asked for: conditionally when there is an earlier record with validators.
service::download_conditions conditions_for(const site_records& records, const std::string& url,
                                            const std::string& path);

// Notes a file put in place (or kept): appended to the marker unless the marker holds that very
// record already.
fsutil::result record_download(site_records& records, const download_record& record);

// The local path of a record: the path relative to the site folder with "/" between parts.
std::string record_path(const std::string& relative_path);

}  // namespace folvane::exporting
