#pragma once
// The command line: option syntax, run settings and the usage text.
#include <string>
#include <string_view>
#include <vector>

#include "export/settings.h"

namespace folvane::cli {

using exporting::run_settings;

enum class parse_outcome { run, help, syntax_error };

struct parsed_command {
    parse_outcome outcome = parse_outcome::run;
    run_settings settings;
};

// Parses the arguments (without the program name) and applies the options in order.
// No validation of values and no defaults beyond `object_identifier`.
parsed_command parse_command_line(const std::vector<std::string>& args);

// The 29-line usage text, every line ended by "\n".
std::string usage_text(std::string_view service_domain);

// The number of requests in flight: decimal digits only, 1 to 64; 0 when the text is not that.
int jobs_value(std::string_view text);

// One host name label: 1 to 63 ASCII letters, digits and hyphens, no hyphen first or last.
bool is_host_label(std::string_view name);


}  // namespace folvane::cli
