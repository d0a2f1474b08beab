#include "export/walk.h"

#include <chrono>
#include <new>

#include "export/console.h"
#include "export/downloads.h"
#include "export/identifier.h"
#include "export/plain_page.h"
#include "export/site_output.h"
#include "export/summary.h"
#include "fsutil/leftovers.h"
#include "fsutil/paths.h"
#include "fsutil/platform.h"
#include "fsutil/result.h"
#include "fsutil/room.h"
#include "json/text_form.h"
#include "service/build_constants.h"
#include "service/account_tree.h"
#include "service/fetch_ahead.h"
#include "service/request_source.h"
#include "service/session.h"
#include "templates/article_pages.h"
#include "templates/toc.h"

namespace folvane::exporting {
namespace {

using service::answer_kind;
using service::node;

struct walk_context {
    const run_settings& settings;
    const templates::template_scan& scan;
    service::walk_filters filters;
    service::fetch_ahead& fetcher;
    fsutil::output_claim& claim;
    site_output& current_site;
    templates::toc_buffers toc;
    run_tally tally;
    site_output* site = nullptr;  // the site being written, whose printed paths name its final folder
    download_counts downloads;
    site_records records;  // of the site being exported
    std::string records_site;  // its ID, once they are open
    // Where the walk is, for the summary of a stopped run.
    std::string site_id, manual_id, chapter_id, article_id;
};

// Template mode: what the site's unchanged files are counted as, when it is put in place.
void note_written(walk_context& ctx, const std::vector<std::string>& pages,
                  const std::vector<templates::downloaded_file>& files) {
    if (!ctx.scan.template_specified) return;
    for (const std::string& page : pages) ctx.site->pages.insert(noted_path(page));
    for (const templates::downloaded_file& file : files) ctx.site->downloads.insert(noted_path(file.local_path));
}

void note_tables_of_contents(walk_context& ctx, const std::string& site_folder) {
    if (!ctx.scan.template_specified) return;
    std::string prefix = fsutil::join(site_folder, "");
    for (std::size_t i = 0; i < ctx.toc.folders.size(); ++i) {
        std::string path = fsutil::join(ctx.toc.folders[i], ctx.toc.names[i]);
        if (path.compare(0, prefix.size(), prefix) == 0) ctx.site->pages.insert(noted_path(path.substr(prefix.size())));
    }
}

std::string title_text(const json::value& entry) { return json::text_form(*entry.find("title")); }

// An article's name in the site, as the walk and what goes ahead of it both need it: its title
// from its own document, its ID as listed.
std::string article_identifier(const run_settings& settings, const json::value& article_doc, const node& at) {
    return object_identifier(settings.object_identifier, *article_doc.find("article")->find("title"),
                             json::make_string(at.id));
}

void check(const walk_context& ctx, const fsutil::result& outcome) {
    if (outcome) stop(ctx.site ? shown_failure(*ctx.site, *outcome) : *outcome);
}

// What waits on the disk for the walk goes when a write of its own meets a full disk: the run
// then stops where one request at a time would, not earlier.
fsutil::make_room room_of(walk_context& ctx) {
    return [&ctx] { return ctx.fetcher.make_room(); };
}

json::value fetch(walk_context& ctx, const node& at) {
    service::document_result got = ctx.fetcher.document(at);
    if (got.failure) stop(*got.failure);
    return std::move(got.doc);
}

void export_article(walk_context& ctx, const node& at, const std::string& site_folder, const json::value& entry,
                    json::value& chapter_entry) {
    ctx.article_id = at.id;
    ++ctx.tally.articles;
    say(">>>>> Processing article: " + title_text(entry));
    json::value article_doc = fetch(ctx, at);
    const json::value& article = *article_doc.find("article");
    std::string identifier = article_identifier(ctx.settings, article_doc, at);

    std::string article_folder = site_folder;
    if (ctx.scan.is_article_folder)
        check(ctx, fsutil::with_room(room_of(ctx), [&] {
                  return templates::set_up_article_folder(ctx.scan, site_folder, identifier, article_folder);
              }));

    json::value listed = json::make_object();
    listed.set("id", *article.find("id"));
    listed.set("title", json::make_string(identifier));
    chapter_entry.find("articles")->push_back(std::move(listed));

    std::vector<templates::downloaded_file> files = download_article_files(
        ctx.fetcher, article_doc, *ctx.site, article_folder, identifier, ctx.scan, ctx.records, ctx.downloads);

    std::vector<std::string> article_files_paths;
    if (ctx.scan.template_specified) {
        fsutil::result rendered = fsutil::with_room(room_of(ctx), [&] {
            article_files_paths.clear();
            return templates::render_article_pages(article_doc, identifier, site_folder, files, ctx.scan,
                                                   article_files_paths, &ctx.site->earlier);
        });
        ctx.tally.pages += static_cast<long>(article_files_paths.size());
        check(ctx, rendered);
        note_written(ctx, article_files_paths, files);
    } else {
        bool unchanged = false;
        check(ctx, fsutil::with_room(room_of(ctx), [&] {
                  return write_plain_page(article_doc, identifier, site_folder, files, unchanged);
              }));
        ++ctx.tally.pages;
        if (unchanged) ++ctx.tally.unchanged_pages;
        article_files_paths.push_back(identifier + ".html");
    }

    if (ctx.scan.is_manual_files)
        check(ctx, templates::toc_article_entry(ctx.toc, ctx.scan, article_doc, article_files_paths));
    ctx.article_id.clear();
}

void export_chapter(walk_context& ctx, const node& at, const std::string& site_folder, json::value& chapter_entry) {
    ctx.chapter_id = at.id;
    say(">>>> Processing chapter: " + title_text(chapter_entry));
    chapter_entry.set("articles", json::make_array());
    if (ctx.scan.is_manual_files) check(ctx, templates::toc_chapter_start(ctx.toc, ctx.scan, chapter_entry));

    json::value chapter_doc = fetch(ctx, at);
    for (const service::child& c : service::children(at, chapter_doc, ctx.filters))
        export_article(ctx, c.at, site_folder, service::listed_entries(at, chapter_doc)->items()[c.entry],
                       chapter_entry);

    if (ctx.scan.is_manual_files) check(ctx, templates::toc_chapter_end(ctx.toc, ctx.scan, chapter_entry));
    ctx.chapter_id.clear();
}

void export_manual(walk_context& ctx, const node& at, const std::string& site_folder, const json::value& entry) {
    ctx.manual_id = at.id;
    ++ctx.tally.manuals;
    say(">>> Processing manual: " + title_text(entry));
    std::string identifier = object_identifier(ctx.settings.object_identifier, *entry.find("title"), *entry.find("id"));

    json::value manual_doc = fetch(ctx, at);
    if (ctx.scan.is_manual_files)
        check(ctx, templates::toc_manual_start(ctx.toc, ctx.scan, manual_doc, site_folder, identifier,
                                          ctx.settings.manual_file_name));

    // The chapter entries are changed in place: the tables of contents write this document.
    for (const service::child& c : service::children(at, manual_doc, ctx.filters))
        export_chapter(ctx, c.at, site_folder, service::listed_entries(at, manual_doc)->items()[c.entry]);

    if (ctx.scan.is_manual_files) {
        check(ctx, templates::toc_manual_end(ctx.toc, ctx.scan, manual_doc, room_of(ctx)));
        ctx.tally.pages += static_cast<long>(ctx.scan.manual_files.size());
        note_tables_of_contents(ctx, site_folder);
    }
    ctx.manual_id.clear();
}

void export_site(walk_context& ctx, const node& at, const json::value& entry) {
    ctx.site_id = at.id;
    ++ctx.tally.sites;
    say(">> Processing site: " + title_text(entry));
    std::string identifier = object_identifier(ctx.settings.object_identifier, *entry.find("title"), *entry.find("id"));
    std::string identifier_folder = fsutil::join(ctx.settings.output_folder, identifier);

    site_output& site = ctx.current_site;
    site = site_output{};
    ctx.site = nullptr;
    check(ctx, begin_site(ctx.scan, ctx.settings.output_folder, identifier_folder, ctx.claim, site));
    ctx.site = &site;
    ctx.toc.earlier = &site.earlier;
    const std::string& site_folder = site.build;
    check(ctx, open_site_records(ctx.settings.site_name, site.folder, site.build, ctx.records));
    ctx.records_site = at.id;

    json::value site_doc = fetch(ctx, at);
    for (const service::child& c : service::children(at, site_doc, ctx.filters))
        export_manual(ctx, c.at, site_folder, service::listed_entries(at, site_doc)->items()[c.entry]);

    ctx.records = {};  // every record of the site is in its marker
    ctx.records_site.clear();
    if (ctx.scan.template_specified && !templates::clean_up_site(site_folder))
        say("We had trouble deleting the copied template files.  You can ignore any extra files.");
    check(ctx, finish_site(site, ctx.tally.unchanged_pages, ctx.tally.unchanged_files));
    ctx.site = nullptr;
    site = site_output{};
    ctx.site_id.clear();
}

std::string where_stopped(const walk_context& ctx) {
    if (ctx.site_id.empty()) return "the list of sites";
    std::string site = "site " + ctx.site_id;
    if (ctx.manual_id.empty()) return site;
    std::string manual = "manual " + ctx.manual_id;
    if (ctx.chapter_id.empty()) return manual + " (" + site + ")";
    std::string chapter = "chapter " + ctx.chapter_id;
    if (ctx.article_id.empty()) return chapter + " (" + site + ", " + manual + ")";
    return "article " + ctx.article_id + " (" + site + ", " + manual + ", " + chapter + ")";
}

}  // namespace

void run_walk(const run_settings& settings, const templates::template_scan& scan, int jobs) {
    auto started = std::chrono::steady_clock::now();
    // Before anything is fetched ahead into the output folder.
    fsutil::output_claim claim;
    fsutil::claim_output_folder(settings.output_folder, claim);
    // Outlives the fetcher, whose files in flight may lie in a site being built: on Windows a
    // folder is removed only once nothing in it is open.
    site_output current_site;
    // Fewer in flight where the descriptors would not suffice: the run then still ends where one
    // request at a time ends.
    jobs = service::jobs_within_descriptors(jobs, fsutil::open_files_limit());
    service::session connection(service::session_settings{
        settings.site_name, settings.user_id, settings.api_token, jobs,
        [](const std::string& line) { notice(line); }});
    walk_context* walking = nullptr;
    // What goes ahead of the walk is asked for as the walk will ask, from the records of the site
    // it is in; the downloads of a site it has not reached wait for it.
    auto conditions_ahead = [&walking](const node& article, const json::value& article_doc,
                                       const service::download_item& file) -> std::optional<service::download_conditions> {
        if (walking == nullptr || walking->records_site != article.site) return std::nullopt;
        return download_conditions_of(walking->records, walking->scan,
                                      article_identifier(walking->settings, article_doc, article), file.type,
                                      file.url);
    };
    service::walk_filters filters{settings.site_id, settings.manual_id, settings.article_id};
    service::fetch_ahead fetcher(service::requests_of(connection), filters, jobs, settings.output_folder,
                                 conditions_ahead);
    walk_context ctx{settings, scan, filters, fetcher, claim, current_site, {}, {}, nullptr, {}, {}, {}, {}, {}, {}, {}};
    walking = &ctx;

    // Whatever way the walk ends, it ends with an account of itself on standard error.
    auto summarise = [&](bool stopped) {
        ctx.tally.files = ctx.downloads.files;
        ctx.tally.bytes = ctx.downloads.bytes;
        ctx.tally.failed_downloads = ctx.downloads.failed;
        // Template mode counts its unchanged files as each site is put in place; plain mode here.
        ctx.tally.unchanged_files += ctx.downloads.unchanged;
        ctx.tally.received = connection.received();
        ctx.tally.retries = connection.retries();
        ctx.tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (stopped) ctx.tally.stopped_at = where_stopped(ctx);
        notice(summary_line(ctx.tally));
    };
    try {
        say("> Pulling sites");
        const node root = service::account_root();
        json::value sites = fetch(ctx, root);
        say("> " + json::literal(sites));
        for (const service::child& c : service::children(root, sites, ctx.filters))
            export_site(ctx, c.at, service::listed_entries(root, sites)->items()[c.entry]);
    } catch (const run_stop&) {
        summarise(true);
        throw;
    } catch (const std::bad_alloc&) {
        // Unwound to here, the memory that failed is not held any more.
        say("Error: Out of memory");
        summarise(true);
        throw run_stop{1};
    }
    summarise(false);
}

}  // namespace folvane::exporting
