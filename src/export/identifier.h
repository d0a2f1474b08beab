#pragma once
// Names of site folders, manual files and article files.
#include <string>
#include <string_view>

#include "json/value.h"

// "export" is a keyword, so this folder's namespace is "exporting".
namespace folvane::exporting {

// Keeps letters (Lu Ll Lt Lm Lo), decimal and digit numerals and U+0020; drops trailing spaces.
std::string prepare_for_filename(std::string_view title);

// One usable path component: separators and characters below U+0020 become "_"; "", "." and ".."
// become "_", "_" and "__".
std::string safe_component(std::string_view name);

// By naming mode: "title_id" -> name + " [" + id + "]", "title" -> name, anything else -> id;
// the result is already made safe. `title` and `id` go through the text form.
std::string object_identifier(std::string_view mode, const json::value& title, const json::value& id);

}  // namespace folvane::exporting
