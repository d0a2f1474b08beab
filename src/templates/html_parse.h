#pragma once
// An article body parsed as HTML5 (gumbo), as the children of a <body>: the tree that a browser
// builds for it, in time linear in its size however deep it nests.
#if FOLVANE_HAVE_GUMBO
#include <gumbo.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::templates {

// Elements nested deeper than this are left out (their contents are kept, one level up), like
// browsers do: the HTML5 tree builder takes time in proportion to the depth for every tag, and a
// body of tens of thousands of levels would take quadratic time.
inline constexpr std::size_t html_depth_limit = 256;

// Gumbo's nodes live in blocks that are released all at once: no allocation per node, and no
// walk over the tree (gumbo's own release recurses once per level).
struct html_arena {
    std::vector<std::unique_ptr<char[]>> blocks;
    char* next = nullptr;
    std::size_t left = 0;
    std::size_t block_size = 64 * 1024;
    void* allocate(std::size_t size);
};

struct html_tree {
    std::string source;  // what gumbo read: the body, less the tags nested too deep, runs of text as stand-ins
    std::deque<std::string> texts;  // the texts of the nodes, with the runs of text back in place
    html_arena arena;
    GumboOptions options{};
    GumboOutput* output = nullptr;

    html_tree() = default;
    html_tree(const html_tree&) = delete;
    html_tree& operator=(const html_tree&) = delete;

    // The element whose children are the body's nodes.
    const GumboNode* root() const { return output->root; }
};

// Parses the body, which must outlive the tree. Throws std::bad_alloc when memory runs out.
std::unique_ptr<html_tree> parse_html_body(std::string_view html);

// The body with every tag left out that would open an element deeper than the limit, and the end
// tags of those elements; the body itself when nothing nests that deep. Exposed for its tests.
std::string limit_html_depth(std::string_view html, std::size_t limit);

// The name of an element as HTML writes it: lower case for HTML elements, the SVG spelling
// (foreignObject) for SVG ones, as in the source for unknown elements of other namespaces.
std::string element_name(const GumboElement& element);

}  // namespace folvane::templates

#endif
