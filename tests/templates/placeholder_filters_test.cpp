/*
 * Checks how a value is escaped for the place it is put in, and how a template's placeholders are
 * replaced by such values. The first test calls the escaping alone, one value and filter at a
 * time. The next two run whole templates through the filling, with a fixed string or with a
 * callback that supplies the value for each filter. The last one covers the queries that tell
 * which filtered forms a template holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "templates/placeholder_filters.h"

namespace folvane::templates {
namespace {

// The json filter supplies the surrounding quotes itself, so a template writes the placeholder
// bare. The other filters add none.
TEST(PlaceholderFilters, EscapeAsEachTargetNeeds) {
    struct filter_case {
        std::string value;
        placeholder_filter filter;
        std::string expected;
    };
    // Some literals are split, as in "\x85" "b", because a hex escape takes in every hex digit
    // that follows and would swallow the b. The value starting with a zero byte needs its length
    // given. In the url cases each UTF-8 byte is encoded by itself, so C3 A9 becomes %C3%A9. In
    // Markdown a # is escaped at the start or end of the value but not in "Issue #5", and an &
    // only where it begins an entity.
    const filter_case cases[] = {
        {"<b>Fish & \"Chips\"</b> it's", placeholder_filter::html,
         "&lt;b&gt;Fish &amp; &quot;Chips&quot;&lt;/b&gt; it&#39;s"},
        {"", placeholder_filter::html, ""},
        // JSON, and YAML's double-quoted scalar: every control escaped, lower-case hex.
        {"Title: \"a\" \\ #x", placeholder_filter::json, "\"Title: \\\"a\\\" \\\\ #x\""},
        {"\b\t\n\f\r", placeholder_filter::json, "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x00\x01\x1f\x7f", 4), placeholder_filter::json, "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 /", placeholder_filter::json,
         "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 /\""},
        // U+0085 and the other C1 controls, which YAML would read as a line break or refuse.
        {"a\xc2\x85" "b\xc2\x9f" "c\xc2\xa0", placeholder_filter::json, "\"a\\u0085b\\u009fc\xc2\xa0\""},
        // Line and paragraph separators, which YAML reads as breaks, and the two non-characters it
        // refuses; their neighbours stay raw.
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xa7" "d\xef\xbf\xbe" "e\xef\xbf\xbf" "f\xef\xbf\xbd",
         placeholder_filter::json, "\"a\\u2028b\\u2029c\xe2\x80\xa7" "d\\ufffee\\uffff" "f\xef\xbf\xbd\""},
        {"A-z.0_9~ /?&=%+", placeholder_filter::url, "A-z.0_9~%20%2F%3F%26%3D%25%2B"},
        {"\xc3\xa9\xf0\x9f\x98\x80", placeholder_filter::url, "%C3%A9%F0%9F%98%80"},
        // Markdown: what a line would read as syntax, wherever the value stands in it.
        {"1986. A great year", placeholder_filter::markdown, "1986\\. A great year"},
        {"*not emphasis* _or this_", placeholder_filter::markdown, "\\*not emphasis\\* \\_or this\\_"},
        {"# not a heading", placeholder_filter::markdown, "\\# not a heading"},
        {"C #", placeholder_filter::markdown, "C \\#"},
        {"Issue #5 of 2)", placeholder_filter::markdown, "Issue #5 of 2)"},
        {"a | b ~~c~~ [d](e) <f> `g` \\", placeholder_filter::markdown,
         "a \\| b \\~\\~c\\~\\~ \\[d\\](e) \\<f\\> \\`g\\` \\\\"},
        {"- item", placeholder_filter::markdown, "\\- item"},
        {"AT&T &copy; &#123;", placeholder_filter::markdown, "AT&T \\&copy; \\&#123;"},
        {"  two\nlines  ", placeholder_filter::markdown, "&#32;&#32;two&#10;lines&#32;&#32;"},
    };
    for (const filter_case& c : cases)
        EXPECT_EQ(filtered_value(c.value, c.filter), c.expected) << c.value << " / " << static_cast<int>(c.filter);
}

TEST(FillPlaceholder, FillsEveryFormInOnePassAndLeavesOtherBraces) {
    // Filter names are case-sensitive, and an empty filter, inner spaces, a chain of two filters
    // or a missing closing brace leave the text as it stands. In the triple-brace form the inner
    // pairs match, so one brace stays on each side of the value.
    const std::string text =
        "{{title}}|{{title|html}}|{{title|json}}|{{title|url}}|{{title|markdown}}|{{title|HTML}}|{{title|}}|"
        "{{ title|html }}|{{title|html|json}}|{{{title}}}|{{titles}}|{{title|url}";
    std::optional<std::string> filled = fill_placeholder(text, "title", "a<b> #1", 1000);
    // ASSERT stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(filled);
    EXPECT_EQ(*filled,
              "a<b> #1|a&lt;b&gt; #1|\"a<b> #1\"|a%3Cb%3E%20%231|a\\<b\\> #1|{{title|HTML}}|{{title|}}|"
              "{{ title|html }}|{{title|html|json}}|{a<b> #1}|{{titles}}|{{title|url}");
}

TEST(FillPlaceholder, NeitherRescansNorAsksTwiceNorPassesTheLimit) {
    std::vector<placeholder_filter> asked;
    // The callback returns a view, which is valid after the call because both results are string
    // literals.
    auto value = [&](placeholder_filter filter) -> std::string_view {
        asked.push_back(filter);
        return filter == placeholder_filter::none ? "{{x|json}}" : "V";
    };
    // Rescanning would turn the inserted "{{x|json}}" into V and give "VVVV".
    std::optional<std::string> filled = fill_placeholder("{{x}}{{x|json}}{{x}}{{x|json}}", "x", value, 1000);
    ASSERT_TRUE(filled);
    // What a form inserts is not filled again, even when it holds another form of the name.
    EXPECT_EQ(*filled, "{{x|json}}V{{x|json}}V");
    // Four placeholders with two distinct filters lead to two calls, in order of first use.
    EXPECT_EQ(asked, (std::vector<placeholder_filter>{placeholder_filter::none, placeholder_filter::json}));
    // Two values of five characters make ten, so a limit of 9 yields no result, while 10 is still
    // allowed.
    EXPECT_FALSE(fill_placeholder("{{x}}{{x}}", "x", "12345", 9));
    EXPECT_TRUE(fill_placeholder("{{x}}{{x}}", "x", "12345", 10));
}

TEST(FillPlaceholder, TellsWhetherATemplateUsesTheMarkdownFilter) {
    EXPECT_TRUE(holds_markdown_filter("---\ntitle: {{title|json}}\n---\n{{html|markdown}}", {"html", "title"}));
    // The markdown filter on link does not count, because link is not among the names asked about.
    EXPECT_FALSE(holds_markdown_filter("{{html}} {{title|html}} {{link|markdown}}", {"html", "title"}));
    EXPECT_TRUE(holds_filtered_form("a {{id|url}}", "id"));
    // Neither the bare form nor one with an unknown filter counts as filtered.
    EXPECT_FALSE(holds_filtered_form("a {{id}} {{id|bogus}}", "id"));
}

}  // namespace
}  // namespace folvane::templates
