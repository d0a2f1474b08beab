#include "service/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/report.h"
#include "export/identifier.h"
#include "fsutil/files.h"
#include "fsutil/paths.h"
#include "json/text_form.h"
#include "service/http.h"
#include "templates/text_replace.h"

namespace folvane::service {
namespace {

bool is_fetchable_scheme(const std::string& url) {
    std::size_t colon = url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme == "http" || scheme == "https";
}

// The permissions a file created by open(2) would get; mkstemp makes its files private.
mode_t file_creation_mode() {
    static const mode_t mode = [] {
        mode_t mask = umask(0);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

[[noreturn]] void write_failure(const std::string& path, int error) {
    cli::stop(1, "Error: Could not write the file: " + path + " (" + std::strerror(error) + ")");
}

}  // namespace

std::string request_address(const std::string& url) {
    return percent_encode_unsafe(std::string_view(url).substr(0, url.find('#')));
}

std::string local_name(const std::string& url) {
    std::size_t slash = url.rfind('/');
    std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    std::size_t query = name.find('?');
    if (query != std::string::npos) name.erase(query);
    return exporting::safe_component(name);
}

std::string download_file(const std::string& directory, const std::string& url) {
    if (!is_fetchable_scheme(url)) {
        cli::say("Warn: Skipped a download with an unsupported address: " + url);
        return "";
    }
    std::string name = local_name(url);
    std::string target = fsutil::join(directory, name);

    // The body goes to a temporary file first, so a failure never leaves a broken file behind
    // and never replaces an earlier one.
    std::string temp_path = fsutil::join(directory, ".folvane-download-XXXXXX");
    int fd = mkstemp(temp_path.data());
    if (fd < 0) write_failure(temp_path, errno);
    fchmod(fd, file_creation_mode());
    std::FILE* out = fdopen(fd, "wb");
    if (!out) {
        int error = errno;
        close(fd);
        unlink(temp_path.c_str());
        write_failure(temp_path, error);
    }

    bool write_failed = false;
    http_reply reply = get_download(request_address(url), out, write_failed);
    int close_result = std::fclose(out);
    int close_error = errno;
    if (write_failed || (reply.transport_ok && close_result != 0)) {
        unlink(temp_path.c_str());
        write_failure(target, write_failed ? EIO : close_error);
    }
    if (!reply.transport_ok) {
        unlink(temp_path.c_str());
        cli::say("Warn: Download failed: " + reply.error + ": " + url);
        return "";
    }
    if (reply.status < 200 || reply.status > 299) {
        unlink(temp_path.c_str());
        cli::say("Warn: Download failed (" + std::to_string(reply.status) + "): " + url);
        return "";
    }
    if (std::rename(temp_path.c_str(), target.c_str()) != 0) {
        int error = errno;
        unlink(temp_path.c_str());
        write_failure(target, error);
    }
    return name;
}

std::vector<downloaded_file> download_article_files(const json::value& article_doc, const std::string& site_folder,
                                                    const std::string& article_folder, const std::string& identifier,
                                                    const templates::template_scan& scan) {
    std::vector<downloaded_file> files;
    const json::value& blocks = *article_doc.find("article")->find("content_blocks");
    for (const json::value& block : blocks.items()) {
        const json::value* url_value = block.find("url");
        if (!url_value || !url_value->is_string()) continue;
        const std::string url(url_value->text());
        std::string type = json::text_form(*block.find("type"));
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
        fsutil::make_dir(files_folder);

        cli::say(">>>>>> Processing " + type + ": " + url);
        std::string name = download_file(files_folder, url);
        if (name.empty()) continue;
        files.push_back({url, fsutil::join(short_folder, name)});
    }
    return files;
}

}  // namespace folvane::service
