#include "export/downloads.h"

#include "export/console.h"
#include "export/identifier.h"
#include "fsutil/file_stamp.h"
#include "fsutil/files.h"
#include "fsutil/paths.h"
#include "fsutil/result.h"
#include "fsutil/same_content.h"
#include "fsutil/temp_file.h"
#include "service/account_tree.h"
#include "service/downloads.h"
#include "templates/text_replace.h"

namespace folvane::exporting {
namespace {

// Validators go back to the server as header values; one that could not be sent is not kept.
std::string sendable(const std::string& value) {
    for (char c : value)
        if (c < 0x20 || c > 0x7E) return "";
    return value;
}

std::string record_path_of(const templates::template_scan& scan, const std::string& identifier,
                           const std::string& type, const std::string& url) {
    return record_path(fsutil::join(downloads_folder(scan, identifier, type),
                                    safe_component(service::local_name(url))));
}

// After a 304: the file the record describes, where it is still as recorded, stays as the
// download's file (in template mode, the earlier site folder's file goes into the new tree).
// False when it is not there as recorded any more.
bool keep_recorded(site_records& records, const std::string& url, const std::string& path, const std::string& target) {
    const download_record* record = earlier_record(records, url, path);
    if (record == nullptr) return false;
    std::string earlier = fsutil::join(records.site_folder, path);
    fsutil::file_stamp stamp;
    if (fsutil::stamp_of(earlier, stamp) != 0 || !stamp.regular || stamp.size != record->size ||
        stamp.modified != record->modified)
        return false;
    return records.in_place || fsutil::keep_as(earlier, target) == 0;
}

// In template mode, a body fetched in full that equals the earlier site folder's file is that
// file: kept, so that it stays the same file with the time its record holds.
bool same_as_earlier(const site_records& records, const std::string& path, const std::string& target,
                     const fsutil::temp_file& body, fsutil::file_stamp& stamp) {
    std::string earlier = fsutil::join(records.site_folder, path);
    if (records.in_place) return false;
    return fsutil::stamp_of(earlier, stamp) == 0 && stamp.regular && stamp.size == body.size() &&
           fsutil::files_match(earlier, body.path()) && fsutil::keep_as(earlier, target) == 0;
}

}  // namespace

std::string downloads_folder(const templates::template_scan& scan, const std::string& identifier,
                             const std::string& type) {
    bool attachment = type == "AttachmentContent";
    bool has_marker = attachment ? scan.is_attach_folder : scan.is_image_folder;
    if (has_marker)
        return templates::replace_all(attachment ? scan.at_attach_folder : scan.at_images_folder, "@article",
                                      identifier);
    const char* default_name = attachment ? "attachments" : "images";
    if (!scan.is_article_folder) return default_name;
    // Recorded from the site folder, so that every page's back path reaches the file.
    std::string holder = fsutil::find_relative_path(scan.at_article_folder, scan.template_folder);
    return fsutil::join(fsutil::join(holder, identifier), default_name);
}

service::download_conditions download_conditions_of(const site_records& records,
                                                    const templates::template_scan& scan,
                                                    const std::string& identifier, const std::string& type,
                                                    const std::string& url) {
    if (!service::is_fetchable_address(url)) return {};
    return conditions_for(records, url, record_path_of(scan, identifier, type, url));
}

std::vector<templates::downloaded_file> download_article_files(service::fetch_ahead& fetcher,
                                                               const json::value& article_doc,
                                                               const site_output& site,
                                                               const std::string& article_folder,
                                                               const std::string& identifier,
                                                               const templates::template_scan& scan,
                                                               site_records& records, download_counts& counts) {
    const std::string& site_folder = site.build;
    std::vector<templates::downloaded_file> files;
    std::string made_folder;  // the folder made for the download before, there for the next one
    for (const service::download_item& item : service::downloads_of(article_doc)) {
        const std::string& url = item.url;
        const std::string& type = item.type;
        bool attachment = type == "AttachmentContent";
        bool has_marker = attachment ? scan.is_attach_folder : scan.is_image_folder;

        std::string short_folder = downloads_folder(scan, identifier, type);
        std::string files_folder = has_marker ? fsutil::join(site_folder, short_folder)
                                              : fsutil::join(article_folder, attachment ? "attachments" : "images");
        if (files_folder != made_folder) {
            if (fsutil::result made = fsutil::make_dir(files_folder)) stop(shown_failure(site, *made));
            made_folder = files_folder;
        }

        say(">>>>>> Processing " + type + ": " + url);
        if (!item.fetched) {
            say("Warn: Skipped a download with an unsupported address: " + url);
            ++counts.failed;
            continue;
        }
        std::string name = safe_component(service::local_name(url));
        std::string target = fsutil::join(files_folder, name);
        std::string path = record_path(fsutil::join(short_folder, name));

        service::download_result got =
            fetcher.download(item, files_folder, download_conditions_of(records, scan, identifier, type, url));
        if (got.outcome == service::download_outcome::not_modified) {
            if (keep_recorded(records, url, path, target)) {
                const download_record& kept = *earlier_record(records, url, path);
                if (fsutil::result noted = record_download(records, kept)) stop(shown_failure(site, *noted));
                ++counts.files;
                // In template mode the site's swap counts what stayed unchanged.
                if (records.in_place) ++counts.unchanged;
                counts.bytes += kept.size;
                files.push_back({url, fsutil::join(short_folder, name)});
                continue;
            }
            // Not as recorded any more (replaced earlier in this run, or changed meanwhile).
            got = fetcher.download(item, files_folder, {});
        }
        switch (got.outcome) {
            case service::download_outcome::write_failure:
                stop(shown_failure(site, fsutil::file_failure("Could not write the file", target,
                                                             fsutil::reason_of(got.error_number))));
            case service::download_outcome::transport_failure:
                say("Warn: Download failed: " + got.error + ": " + url);
                ++counts.failed;
                continue;
            case service::download_outcome::not_modified:  // only to a request with conditions
            case service::download_outcome::bad_status:
                say("Warn: Download failed (" + std::to_string(got.status) + "): " + url);
                ++counts.failed;
                continue;
            case service::download_outcome::fetched:
                break;
        }
        std::uint64_t size = got.file.size();
        fsutil::file_stamp stamp;
        if (same_as_earlier(records, path, target, got.file, stamp)) {
            got.file.discard();
        } else {
            // Put in place only now: an earlier file of that name stays until the new one is whole.
            if (int error = got.file.commit(target))
                stop(shown_failure(site, fsutil::file_failure("Could not write the file", target,
                                                             fsutil::reason_of(error))));
            if (int error = fsutil::stamp_of(target, stamp))
                stop(shown_failure(site, fsutil::file_failure("Could not write the file", target,
                                                             fsutil::reason_of(error))));
        }
        if (fsutil::result noted = record_download(
                records, {url, path, sendable(got.etag), sendable(got.last_modified), stamp.size, stamp.modified}))
            stop(shown_failure(site, *noted));
        ++counts.files;
        counts.bytes += size;
        files.push_back({url, fsutil::join(short_folder, name)});
    }
    return files;
}

}  // namespace folvane::exporting
