#pragma once
// Filters on placeholders: {{NAME|FILTER}} receives the value that {{NAME}} would, transformed so
// that it can stand in an HTML page, a JSON or YAML string, an address or a Markdown page.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::templates {

enum class placeholder_filter { none, html, json, url, markdown };
inline constexpr std::size_t filter_count = 5;

// "&<>\"'" as character references.
std::string html_escaped(std::string_view text);

// A JSON string in double quotes: '"' and '\' escaped, the controls as \b \t \n \f \r or \u00xx,
// DEL and U+0080 to U+009F as \u00xx (so that it is also a YAML double-quoted scalar, which may
// hold neither raw), everything else as it is.
std::string json_quoted(std::string_view text);

// The UTF-8 bytes percent-encoded with upper-case hex, except A-Z, a-z, 0-9 and "-._~".
std::string percent_encoded(std::string_view text);

// Text that a Markdown page renders as itself wherever it stands in a line: every character that
// CommonMark or its table and strikethrough extensions could read as syntax is escaped, line
// breaks and the spaces at either end are character references.
std::string markdown_escaped(std::string_view text);

// Whether "&name;", "&#123;" or "&#x7b;" starts at `at`: what Markdown decodes as a character.
bool starts_character_reference(std::string_view text, std::size_t at);

// A value in the form a filter asks for; `markdown` treats the value as text.
std::string filtered_value(std::string_view value, placeholder_filter filter);

// "{{name}}" and its four filtered forms, in the order of the enum.
std::array<std::string, filter_count> placeholder_forms(std::string_view name);

// Whether the text holds a filtered form of the placeholder ("{{name|html}}", ...).
bool holds_filtered_form(std::string_view text, std::string_view name);

// Whether the text holds "{{name|markdown}}" for one of the names.
bool holds_markdown_filter(std::string_view text, const std::vector<std::string>& names);

// The text of a placeholder's value in each form: asked for at most once per form, and only for
// the forms that occur.
using form_value = std::function<std::string_view(placeholder_filter)>;

// Replaces every "{{name}}" and "{{name|FILTER}}" of the text in one pass, left to right, without
// rescanning what it inserts; other text in braces stays. nullopt when the result would be longer
// than `limit` bytes.
std::optional<std::string> fill_placeholder(std::string_view text, std::string_view name, const form_value& value,
                                            std::size_t limit);

// The same for a plain value: the filters transform it.
std::optional<std::string> fill_placeholder(std::string_view text, std::string_view name, std::string_view value,
                                            std::size_t limit);

}  // namespace folvane::templates
