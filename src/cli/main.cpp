// The exporter's entry point: command line, template scan, then the walk.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/report.h"
#include "export/walk.h"
#include "service/build_constants.h"
#include "service/client.h"
#include "templates/layout.h"

namespace {

int run(const std::vector<std::string>& args) {
    using namespace folvane;
    cli::parsed_command command = cli::parse_command_line(args);
    if (command.outcome == cli::parse_outcome::syntax_error) cli::stop(2, "use \"run -h\" for help");
    if (command.outcome == cli::parse_outcome::help) {
        std::string usage = cli::usage_text(service::service_domain);
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    cli::run_settings settings = command.settings;
    if (settings.site_name.empty() || settings.user_id.empty() || settings.api_token.empty())
        cli::stop(2, "Site_name, user_id, and password are required. Try 'run -h' if you need help.");
    // The name becomes part of the host; anything else could send the credentials elsewhere.
    if (!cli::is_host_label(settings.site_name))
        cli::stop(2, "Error: The account name must be a single host name label (letters, digits and hyphens).");
    if (cli::jobs_value(settings.jobs) == 0)
        cli::stop(2, "Error: The number of requests in flight (-j) must be a whole number from 1 to 64.");
    if (settings.output_folder.empty()) {
        settings.output_folder = cli::home_folder();
        if (settings.output_folder.empty())
            cli::stop(1, "Error: Could not find the home folder. Name an output folder with -o.");
    }

    templates::template_scan scan = templates::scan_template(settings);
    service::open_session(settings);
    exporting::run_walk(settings, scan);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Template files are read in the locale's encoding.
    std::setlocale(LC_CTYPE, "");
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = 0;
    try {
        status = run(args);
    } catch (const folvane::cli::run_stop& stopped) {
        status = stopped.status;
    }
    folvane::service::close_session();
    return status;
}
