#pragma once
// Names of site folders, manual files and article files.
#include <string>
#include <string_view>

#include "fsutil/paths.h"
#include "json/value.h"

// "export" is a keyword, so this folder's namespace is "exporting".
namespace folvane::exporting {

// Keeps letters (Lu Ll Lt Lm Lo), decimal and digit numerals and U+0020; drops trailing spaces.
std::string prepare_for_filename(std::string_view title);

// One usable path component: separators and characters below U+0020 become "_"; "", "." and ".."
// become "_", "_" and "__". Under Windows rules also \ and <>:"|?* become "_", a last "." or " "
// becomes "_", and a reserved device name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any
// letter case, before the first ".") gets "_" after it.
std::string safe_component(std::string_view name, fsutil::path_rules rules = fsutil::platform_rules);

// By naming mode: "title_id" -> name + " [" + id + "]", "title" -> name, anything else -> id;
// the result is already made safe. `title` and `id` go through the text form.
std::string object_identifier(std::string_view mode, const json::value& title, const json::value& id);

}  // namespace folvane::exporting
