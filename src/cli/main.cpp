// The exporter's entry point: command line, template scan, then the walk.
#include <clocale>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/credentials.h"
#include "cli/options.h"
#include "export/console.h"
#include "export/walk.h"
#include "fsutil/platform.h"
#include "fsutil/result.h"
#include "fsutil/secrets.h"
#include "fsutil/temp_file.h"
#include "service/build_constants.h"
#include "templates/layout.h"

namespace {

using folvane::exporting::say;
using folvane::exporting::stop;

// The credentials that the command line left out, from this system.
void fill_in_credentials(folvane::cli::run_settings& settings) {
    using namespace folvane;
    cli::credential_sources sources;
    sources.variable = fsutil::environment_variable;
    sources.home = fsutil::home_folder();
    sources.read = [](const std::string& path) -> std::optional<std::string> {
        std::string text;
        // A nonzero result becomes "none", on which the lookup goes on to the next netrc path
        // instead of ending the run.
        if (fsutil::read_regular_file(path, text) != 0) return std::nullopt;
        return text;
    };
    sources.others_can_read = fsutil::others_can_read;
    sources.warn = [](const std::string& line) { exporting::notice(line); };
    // Descriptors 0 and 2 are standard input and standard error. Unless both are terminals, ask
    // stays an empty function, which look_up_credentials tests before calling, so a scripted run
    // does not wait for an answer.
    if (fsutil::is_terminal(0) && fsutil::is_terminal(2)) {
        sources.ask = [](const std::string& prompt) {
            std::string answer;
            fsutil::read_hidden_line(exporting::shown_on_terminal(prompt), answer);
            return answer;
        };
    }
    // Changes settings in place and fills only fields that are still empty, so values from the
    // command line win.
    cli::look_up_credentials(settings, service::service_domain, sources);
}

// Goes from cheap checks to real work: arguments, credentials, limits, template scan, walk. Usage
// errors end with status 2; main turns a run_stop into the exit status.
int run(const std::vector<std::string>& args) {
    using namespace folvane;
    cli::parsed_command command = cli::parse_command_line(args);
    if (command.outcome == cli::parse_outcome::syntax_error) stop(2, "use \"run -h\" for help");
    if (command.outcome == cli::parse_outcome::help) {
        fsutil::write_text(1, cli::usage_text(service::service_domain));
        return 0;
    }
    cli::run_settings settings = command.settings;
    fill_in_credentials(settings);
    // Has to follow the lookup, which may have supplied the user ID or token; an unanswered prompt
    // ends here too.
    if (settings.site_name.empty() || settings.user_id.empty() || settings.api_token.empty())
        stop(2, "Site_name, user_id, and password are required. Try 'run -h' if you need help.");
    // The name becomes part of the host; anything else could send the credentials elsewhere.
    if (!cli::is_host_label(settings.site_name))
        stop(2, "Error: The account name must be a single host name label (letters, digits and hyphens).");
    // 0 stands for a value that is not acceptable, as no valid count is 0.
    int jobs = cli::jobs_value(settings.jobs);
    if (jobs == 0) stop(2, "Error: The number of requests in flight (-j) must be a whole number from 1 to 64.");
    // Settled before the scan, which takes the output folder as well as the template folder.
    if (settings.output_folder.empty()) {
        settings.output_folder = fsutil::home_folder();
        if (settings.output_folder.empty())
            stop(1, "Error: Could not find the home folder. Name an output folder with -o.");
    }

    templates::template_scan scan;
    std::vector<std::string> report;
    fsutil::result scanned = templates::scan_template(settings.template_folder, settings.output_folder, scan, report);
    // Printed before the result is looked at, so that the scan's lines also appear when it failed.
    for (const std::string& line : report) say(line);
    // A result that holds a value is a failure; an empty one lets the run go on.
    if (scanned) stop(*scanned);

    exporting::run_walk(settings, scan, jobs);
    return 0;
}

}  // namespace

// Sets up the locale, streams and interrupt handling before run, which reads templates and may
// write files.
int main(int argc, char** argv) {
    // Template files are read in the locale's encoding.
    std::setlocale(LC_CTYPE, "");
    folvane::fsutil::prepare_standard_streams();
    folvane::fsutil::remove_temporaries_on_interrupt();
    int status = 0;
    try {
        status = run(folvane::fsutil::program_arguments(argc, argv));
    } catch (const folvane::exporting::run_stop& stopped) {
        // The message belongs to whoever stopped the run; only the status is taken over here.
        status = stopped.status;
    } catch (const std::bad_alloc&) {
        // Written without asking for memory: there may be none left.
        static const char message[] = "Error: Out of memory\n";
        // The size less one leaves out the terminating NUL.
        std::fwrite(message, 1, sizeof message - 1, stdout);
        std::fflush(stdout);
        status = 1;
    }
    return status;
}
