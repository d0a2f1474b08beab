#include "export/walk.h"

#include "cli/report.h"
#include "export/identifier.h"
#include "export/plain_page.h"
#include "fsutil/paths.h"
#include "json/text_form.h"
#include "service/client.h"
#include "service/downloads.h"
#include "templates/article_pages.h"
#include "templates/toc.h"

namespace folvane::exporting {
namespace {

using service::answer_kind;

struct walk_context {
    const cli::run_settings& settings;
    const templates::template_scan& scan;
    templates::toc_buffers toc;
};

std::string id_text(const json::value& entry) { return json::text_form(*entry.find("id")); }

std::string title_text(const json::value& entry) { return json::text_form(*entry.find("title")); }

void export_article(walk_context& ctx, const std::string& site_id, const std::string& site_folder,
                    const json::value& entry, json::value& chapter_entry) {
    std::string article_id = id_text(entry);
    cli::say(">>>>> Processing article: " + title_text(entry));
    json::value article_doc = service::folvane("sites/" + site_id + "/articles/" + article_id, answer_kind::article);
    const json::value& article = *article_doc.find("article");
    std::string identifier =
        object_identifier(ctx.settings.object_identifier, *article.find("title"), *entry.find("id"));

    std::string article_folder = site_folder;
    if (ctx.scan.is_article_folder)
        article_folder = templates::set_up_article_folder(ctx.scan, site_folder, identifier);

    json::value listed = json::make_object();
    listed.set("id", *article.find("id"));
    listed.set("title", json::make_string(identifier));
    chapter_entry.find("articles")->push_back(std::move(listed));

    std::vector<service::downloaded_file> files =
        service::download_article_files(article_doc, site_folder, article_folder, identifier, ctx.scan);

    std::vector<std::string> article_files_paths;
    if (ctx.scan.template_specified)
        article_files_paths = templates::render_article_pages(article_doc, identifier, site_folder, files, ctx.scan);
    else
        article_files_paths.push_back(write_plain_page(article_doc, identifier, site_folder, files));

    if (ctx.scan.is_manual_files) templates::toc_article_entry(ctx.toc, ctx.scan, article_doc, article_files_paths);
}

void export_chapter(walk_context& ctx, const std::string& site_id, const std::string& site_folder,
                    json::value& chapter_entry) {
    std::string chapter_id = id_text(chapter_entry);
    cli::say(">>>> Processing chapter: " + title_text(chapter_entry));
    chapter_entry.set("articles", json::make_array());
    if (ctx.scan.is_manual_files) templates::toc_chapter_start(ctx.toc, ctx.scan, chapter_entry);

    json::value chapter_doc = service::folvane("sites/" + site_id + "/chapters/" + chapter_id, answer_kind::chapter);
    for (const json::value& entry : chapter_doc.find("chapter")->find("articles")->items()) {
        if (!ctx.settings.article_id.empty() && ctx.settings.article_id != id_text(entry)) continue;
        export_article(ctx, site_id, site_folder, entry, chapter_entry);
    }

    if (ctx.scan.is_manual_files) templates::toc_chapter_end(ctx.toc, ctx.scan, chapter_entry);
}

void export_manual(walk_context& ctx, const std::string& site_id, const std::string& site_folder,
                   const json::value& entry) {
    std::string manual_id = id_text(entry);
    cli::say(">>> Processing manual: " + title_text(entry));
    std::string identifier = object_identifier(ctx.settings.object_identifier, *entry.find("title"), *entry.find("id"));

    json::value manual_doc = service::folvane("sites/" + site_id + "/manuals/" + manual_id, answer_kind::manual);
    if (ctx.scan.is_manual_files) templates::toc_manual_start(ctx.toc, ctx.scan, manual_doc);

    // The chapter entries are changed in place: the tables of contents write this document.
    for (json::value& chapter_entry : manual_doc.find("manual")->find("chapters")->items())
        export_chapter(ctx, site_id, site_folder, chapter_entry);

    if (ctx.scan.is_manual_files)
        templates::toc_manual_end(ctx.toc, ctx.scan, manual_doc, site_folder, identifier,
                                  ctx.settings.manual_file_name);
}

void export_site(walk_context& ctx, const json::value& entry) {
    std::string site_id = id_text(entry);
    cli::say(">> Processing site: " + title_text(entry));
    std::string identifier = object_identifier(ctx.settings.object_identifier, *entry.find("title"), *entry.find("id"));
    std::string site_folder = fsutil::join(ctx.settings.output_folder, identifier);

    if (ctx.scan.template_specified)
        templates::set_up_site(ctx.scan, site_folder);
    else
        templates::make_plain_site_folder(site_folder);

    json::value site_doc = service::folvane("sites/" + site_id, answer_kind::site);
    for (const json::value& manual : site_doc.find("site")->find("manuals")->items()) {
        if (!ctx.settings.manual_id.empty() && ctx.settings.manual_id != id_text(manual)) continue;
        export_manual(ctx, site_id, site_folder, manual);
    }

    if (ctx.scan.template_specified) templates::clean_up_site(site_folder);
}

}  // namespace

void run_walk(const cli::run_settings& settings, const templates::template_scan& scan) {
    walk_context ctx{settings, scan, {}};
    cli::say("> Pulling sites");
    json::value sites = service::folvane("sites", answer_kind::sites);
    cli::say("> " + json::literal(sites));
    for (const json::value& entry : sites.find("sites")->items()) {
        if (!settings.site_id.empty() && settings.site_id != id_text(entry)) continue;
        export_site(ctx, entry);
    }
}

}  // namespace folvane::exporting
