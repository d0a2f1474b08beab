/*
 * Turns templates with chapter and article markers into one finished page per template for the
 * current manual. cut_toc_template divides a template into regions; the other calls fill those
 * regions and append them as pieces to toc_buffers, where index i means scan.manual_files[i]. The
 * order is toc_manual_start, then for each chapter its start, article entries and end, and last
 * toc_manual_end, which joins the pieces and writes the files. Each template's running size is
 * checked before a piece is kept, and the first failure ends the call.
 */
#include "templates/toc.h"

#include <optional>
#include <string_view>

#include "fsutil/files.h"
#include "fsutil/paths.h"
#include "fsutil/result.h"
#include "json/json_text.h"
#include "json/text_form.h"
#include "templates/article_pages.h"
#include "templates/placeholder_filters.h"
#include "templates/text_replace.h"

namespace folvane::templates {

namespace {

// The placeholders of tables of contents.
const std::vector<std::string>& toc_placeholders() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all = {"title", "link", "json"};
        all.insert(all.end(), article_handlebars.begin(), article_handlebars.end());
        return all;
    }();
    return names;
}

// Keeps empty pieces, so n markers give n + 1 pieces: "a{{article}}b{{article}}" gives "a", "b"
// and "". Text without the marker comes back as one piece, so piece 0 can be read unchecked. The
// marker must not be empty, or the search would stay at one position.
std::vector<std::string> split_at(std::string_view text, std::string_view marker) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, start)) {
        pieces.emplace_back(text.substr(start, at - start));
        start = at + marker.size();
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

// A missing member reads as null, like a missing article field.
std::string member_text(const json::value* object, std::string_view name) {
    const json::value* member = object == nullptr ? nullptr : object->find(name);
    return member == nullptr ? "None" : json::text_form(*member);
}

std::string manual_title(const json::value& manual_doc) {
    return member_text(manual_doc.find("manual"), "title");
}


// One piece list per template, whichever call comes first.
void fit(toc_buffers& buffers, const template_scan& scan) {
    // Resizing only when the count differs keeps the pieces that earlier calls gathered for the
    // same scan.
    std::size_t count = scan.manual_files.size();
    if (buffers.pieces.size() != count) buffers.pieces.resize(count);
    if (buffers.sizes.size() != count) buffers.sizes.resize(count);
    if (buffers.folders.size() != count) buffers.folders.resize(count);
    if (buffers.names.size() != count) buffers.names.resize(count);
}

// The path comes from folders and names, so toc_manual_start has to set both before it adds its
// first piece.
fsutil::failure too_large(const toc_buffers& buffers, std::size_t i) {
    return fsutil::file_failure("Could not write the file", fsutil::join(buffers.folders[i], buffers.names[i]),
                                fsutil::page_size_reason);
}

// Adds a piece to template i's table of contents, unless that would pass the page size limit.
fsutil::result add_piece(toc_buffers& buffers, std::size_t i, std::string piece) {
    // Tested before anything changes, so a refused piece leaves the buffers as they were. A total
    // equal to the limit passes: with a limit of 100 and 90 used, 10 bytes fit and 11 do not.
    if (buffers.sizes[i] + piece.size() > fsutil::page_size_limit) return too_large(buffers, i);
    buffers.sizes[i] += piece.size();
    buffers.pieces[i].push_back(std::move(piece));
    return std::nullopt;
}

// Adds a fragment with its titles filled in.
fsutil::result add_titled(toc_buffers& buffers, std::size_t i, const std::string& fragment, const std::string& title) {
    std::optional<std::string> piece =
        fill_placeholder(fragment, "title", title, static_cast<std::size_t>(fsutil::page_size_limit));
    if (!piece) return too_large(buffers, i);
    return add_piece(buffers, i, std::move(*piece));
}

// The page with the template's extension, reached from the table of contents' own folder.
std::optional<std::string> article_link(const toc_template& tmpl, const std::string& template_folder,
                                        const std::vector<std::string>& article_files_paths) {
    for (const std::string& page : article_files_paths) {
        if (file_extension(page) != tmpl.extension) continue;
        std::string link;
        std::string toc_folder = fsutil::find_relative_path(tmpl.path, template_folder);
        if (tmpl.markdown_links) return relative_reference(toc_folder, page);
        // Climbs one level for each part of the folder: from "a/b" the page "x/5.html" becomes
        // "../../x/5.html". In the top folder the page path is used as it is.
        if (!toc_folder.empty())
            for (std::size_t i = 0, n = fsutil::split_path(toc_folder).size(); i < n; ++i) link += "../";
        // Links need forward slashes; elsewhere a backslash can belong to a file name, so it
        // stays.
        if constexpr (fsutil::platform_rules == fsutil::path_rules::windows)
            link += replace_all(page, "\\", "/");
        else
            link += page;
        return link;
    }
    return std::nullopt;
}

}  // namespace

// For example, "H{{chapter}}C{{article}}E{{article}}T{{chapter}}F" gives manual_head "H",
// chapter_head "C", article_entry "E", chapter_tail "T" and manual_tail "F". Text after a third
// marker of either kind is dropped.
toc_template cut_toc_template(const std::string& path, const std::string& text) {
    toc_template tmpl;
    tmpl.path = path;
    tmpl.extension = file_extension(path);

    std::vector<std::string> chapter_pieces = split_at(text, "{{chapter}}");
    // With a single marker the text before it is the chapter region; the text after it is dropped.
    if (chapter_pieces.size() < 3) chapter_pieces = {"", chapter_pieces[0], ""};

    std::vector<std::string> article_pieces = split_at(chapter_pieces[1], "{{article}}");
    // Without a pair of article markers nothing repeats per chapter or article: the text before
    // the first one becomes trailing, which toc_manual_end appends once, after the manual tail. A
    // template with no markers at all ends up there whole.
    if (article_pieces.size() < 3) {
        tmpl.trailing = article_pieces[0];
        article_pieces = {"", "", ""};
    }

    tmpl.manual_head = chapter_pieces[0];
    tmpl.chapter_head = article_pieces[0];
    tmpl.article_entry = article_pieces[1];
    tmpl.chapter_tail = article_pieces[2];
    tmpl.manual_tail = chapter_pieces[2];
    tmpl.markdown_links = holds_markdown_filter(text, toc_placeholders());
    return tmpl;
}

// Has to come first for each manual: it alone sets the output paths and restarts the sizes, which
// toc_manual_end leaves as they are.
fsutil::result toc_manual_start(toc_buffers& buffers, const template_scan& scan, const json::value& manual_doc,
                                const std::string& site_folder, const std::string& manual_identifier,
                                const std::string& manual_file_name) {
    fit(buffers, scan);
    std::string title = manual_title(manual_doc);
    const std::string& base_name = manual_file_name.empty() ? manual_identifier : manual_file_name;
    for (std::size_t i = 0; i < scan.manual_files.size(); ++i) {
        const toc_template& tmpl = scan.manual_files[i];
        std::string folder = fsutil::find_relative_path(tmpl.path, scan.template_folder);
        buffers.folders[i] = folder.empty() ? site_folder : fsutil::join(site_folder, folder);
        buffers.names[i] = base_name + tmpl.extension;
        buffers.pieces[i].clear();
        // Counted up front because the trailing text is joined at the end without passing through
        // add_piece. Even an empty head then triggers the check, so an oversized trailing text
        // fails here.
        buffers.sizes[i] = tmpl.trailing.size();
        if (fsutil::result added = add_titled(buffers, i, tmpl.manual_head, title)) return added;
    }
    return std::nullopt;
}

fsutil::result toc_chapter_start(toc_buffers& buffers, const template_scan& scan, const json::value& chapter_entry) {
    fit(buffers, scan);
    std::string title = member_text(&chapter_entry, "title");
    for (std::size_t i = 0; i < scan.manual_files.size(); ++i)
        if (fsutil::result added = add_titled(buffers, i, scan.manual_files[i].chapter_head, title))
            return added;
    return std::nullopt;
}

fsutil::result toc_article_entry(toc_buffers& buffers, const template_scan& scan, const json::value& article_doc,
                                 const std::vector<std::string>& article_files_paths) {
    fit(buffers, scan);
    std::vector<std::string> fields;
    fields.reserve(article_handlebars.size());
    for (const std::string& name : article_handlebars) fields.push_back(field_text(article_doc, name));

    for (std::size_t i = 0; i < scan.manual_files.size(); ++i) {
        const toc_template& tmpl = scan.manual_files[i];
        // Chosen even when the entry does not use it, so a missing page is reported early.
        std::optional<std::string> link = article_link(tmpl, scan.template_folder, article_files_paths);
        // Entries already added to earlier templates stay in the buffers when a later template has
        // no page.
        if (!link)
            return fsutil::failure{
                1, "Error: We didn't find a file extension match for the article from the TOC with: " + tmpl.extension};
        std::string entry = tmpl.article_entry;
        // Each pass works on the result of the one before, so the order of the names can matter
        // when an inserted value itself holds a placeholder.
        for (std::size_t f = 0; f < article_handlebars.size(); ++f) {
            std::optional<std::string> filled = fill_placeholder(entry, article_handlebars[f], fields[f],
                                                                 static_cast<std::size_t>(fsutil::page_size_limit));
            if (!filled) return too_large(buffers, i);
            entry = std::move(*filled);
        }
        std::optional<std::string> linked =
            fill_placeholder(entry, "link", *link, static_cast<std::size_t>(fsutil::page_size_limit));
        if (!linked) return too_large(buffers, i);
        if (fsutil::result added = add_piece(buffers, i, std::move(*linked))) return added;
    }
    return std::nullopt;
}

fsutil::result toc_chapter_end(toc_buffers& buffers, const template_scan& scan, const json::value& chapter_entry) {
    fit(buffers, scan);
    std::string title = member_text(&chapter_entry, "title");
    for (std::size_t i = 0; i < scan.manual_files.size(); ++i)
        if (fsutil::result added = add_titled(buffers, i, scan.manual_files[i].chapter_tail, title))
            return added;
    return std::nullopt;
}

fsutil::result toc_manual_end(toc_buffers& buffers, const template_scan& scan, const json::value& manual_doc,
                              const fsutil::make_room& room) {
    fit(buffers, scan);
    std::string title = manual_title(manual_doc);
    std::string json_text;
    bool json_done = false;
    const auto limit = static_cast<std::size_t>(fsutil::page_size_limit);

    for (std::size_t i = 0; i < scan.manual_files.size(); ++i) {
        const toc_template& tmpl = scan.manual_files[i];
        std::vector<std::string>& pieces = buffers.pieces[i];
        if (fsutil::result added = add_titled(buffers, i, tmpl.manual_tail, title)) return added;

        // Joined once here: appending to one growing text per entry would be quadratic.
        std::string content;
        // The running size already includes the trailing text, so this reserves exactly what is
        // joined below.
        content.reserve(buffers.sizes[i]);
        for (const std::string& piece : pieces) content += piece;
        content += tmpl.trailing;
        pieces.clear();

        // The braces are left open so that a placeholder with something after its name is found
        // too. This search also covers the trailing text, which the title passes do not reach.
        if (content.find("{{json") != std::string::npos) {
            if (!json_done) {
                // Measured first, so an oversized document is refused before its text is built.
                if (json::json_text_size(manual_doc) > limit) return too_large(buffers, i);
                json_text = json::to_json_text(manual_doc);
                json_done = true;
            }
            std::optional<std::string> filled = fill_placeholder(content, "json", json_text, limit);
            if (!filled) return too_large(buffers, i);
            content = std::move(*filled);
        }
        // The write may be attempted twice, so the lambda must leave content intact; moving it out
        // would spoil the second attempt.
        if (fsutil::result written = fsutil::with_room(
                room, [&] { return fsutil::write_page(buffers.earlier, buffers.folders[i], buffers.names[i], content); }))
            return written;
    }
    return std::nullopt;
}

}  // namespace folvane::templates
