#include "export/downloads.h"

#include "export/console.h"
#include "export/identifier.h"
#include "fsutil/files.h"
#include "fsutil/paths.h"
#include "fsutil/result.h"
#include "fsutil/temp_file.h"
#include "service/account_tree.h"
#include "service/downloads.h"
#include "templates/text_replace.h"

namespace folvane::exporting {

std::vector<templates::downloaded_file> download_article_files(service::fetch_ahead& fetcher,
                                                               const json::value& article_doc,
                                                               const site_output& site,
                                                               const std::string& article_folder,
                                                               const std::string& identifier,
                                                               const templates::template_scan& scan,
                                                               download_counts& counts) {
    const std::string& site_folder = site.build;
    std::vector<templates::downloaded_file> files;
    for (const service::download_item& item : service::downloads_of(article_doc)) {
        const std::string& url = item.url;
        const std::string& type = item.type;
        bool attachment = type == "AttachmentContent";
        bool has_marker = attachment ? scan.is_attach_folder : scan.is_image_folder;

        std::string files_folder;
        std::string short_folder;
        if (has_marker) {
            short_folder = templates::replace_all(attachment ? scan.at_attach_folder : scan.at_images_folder,
                                                  "@article", identifier);
            files_folder = fsutil::join(site_folder, short_folder);
        } else {
            const char* default_name = attachment ? "attachments" : "images";
            files_folder = fsutil::join(article_folder, default_name);
            short_folder = default_name;
            if (scan.is_article_folder) {
                // Recorded from the site folder, so that every page's back path reaches the file.
                std::string holder = fsutil::find_relative_path(scan.at_article_folder, scan.template_folder);
                short_folder = fsutil::join(fsutil::join(holder, identifier), default_name);
            }
        }
        if (fsutil::result made = fsutil::make_dir(files_folder)) stop(shown_failure(site, *made));

        say(">>>>>> Processing " + type + ": " + url);
        if (!item.fetched) {
            say("Warn: Skipped a download with an unsupported address: " + url);
            ++counts.failed;
            continue;
        }
        std::string name = safe_component(service::local_name(url));
        std::string target = fsutil::join(files_folder, name);

        service::download_result got = fetcher.download(item, files_folder);
        switch (got.outcome) {
            case service::download_outcome::write_failure:
                stop(shown_failure(site, fsutil::file_failure("Could not write the file", target,
                                                             fsutil::reason_of(got.error_number))));
            case service::download_outcome::transport_failure:
                say("Warn: Download failed: " + got.error + ": " + url);
                ++counts.failed;
                continue;
            case service::download_outcome::bad_status:
                say("Warn: Download failed (" + std::to_string(got.status) + "): " + url);
                ++counts.failed;
                continue;
            case service::download_outcome::fetched:
                break;
        }
        std::uint64_t size = got.file.size;
        // Put in place only now: an earlier file of that name stays until the new one is whole.
        if (int error = fsutil::commit_temp_file(got.file, target))
            stop(shown_failure(site, fsutil::file_failure("Could not write the file", target, fsutil::reason_of(error))));
        ++counts.files;
        counts.bytes += size;
        files.push_back({url, fsutil::join(short_folder, name)});
    }
    return files;
}

}  // namespace folvane::exporting
