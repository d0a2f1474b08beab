#pragma once
// HTML to Markdown: CommonMark with the GitHub tables and strikethrough extensions. What Markdown
// can say becomes Markdown; everything else stays HTML inside it, so nothing of the body is lost.
#if FOLVANE_HAVE_GUMBO
#include <gumbo.h>
#endif

#include <string>
#include <string_view>
#include <vector>

namespace folvane::templates {

// The body as Markdown. `guarded` lists texts that later passes over the page replace
// (placeholders, addresses of downloaded files): where the body keeps one of them from those
// passes with character references, the Markdown keeps it too. Throws std::bad_alloc when memory
// runs out.
std::string html_to_markdown(std::string_view html, const std::vector<std::string>& guarded = {});

// Whether this build has the conversion: a build without gumbo (the HTML5 parser) has not.
inline constexpr bool markdown_available = FOLVANE_HAVE_GUMBO != 0;

#if FOLVANE_HAVE_GUMBO

// Whether a node flows inside a line of text (text, and the elements that HTML calls phrasing
// content, foreign ones included) rather than standing as a block of its own.
bool is_phrasing(const GumboNode* node);

// Whether a phrasing node holds a block anywhere below it (a <div> inside a link).
bool holds_block(const GumboNode* node);
#endif

}  // namespace folvane::templates
