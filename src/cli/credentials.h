#pragma once
// Credentials that the command line left out: from the environment, the netrc file or a prompt,
// so that the token need not stand in the process list and the shell's history.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "export/settings.h"
#include "fsutil/paths.h"

namespace folvane::cli {

using exporting::run_settings;

// One entry of a netrc file; "" for what it does not name.
struct netrc_entry {
    std::string login;
    std::string password;
};

// The entry for the host: the first `machine` entry whose name is the host (letter case aside),
// else the first `default` entry; none when there is neither. Tokens are separated by white space;
// a token that begins with a double quote runs to the next one that is not escaped, and a
// backslash takes the next character as it is (in quoted and plain tokens alike); a "#" where a
// keyword would stand begins a comment to the end of the line; a `macdef` block (up to an empty
// line) and the values of `account` are passed over, unknown words ignored.
std::optional<netrc_entry> find_netrc_entry(std::string_view text, std::string_view host);

// The host that a netrc names for the account: account name, ".", the service domain without its
// port.
std::string account_host(std::string_view account_name, std::string_view service_domain);

// What the lookup asks of the system (scripted in tests).
struct credential_sources {
    std::function<std::string(const std::string& name)> variable;            // the environment; "" unset
    std::string home;                                                          // "" when unknown
    fsutil::path_rules rules = fsutil::platform_rules;                         // windows: _netrc first
    std::function<std::optional<std::string>(const std::string& path)> read;  // none: missing, unreadable
    std::function<bool(const std::string& path)> others_can_read;
    std::function<void(const std::string& line)> warn;                        // a line on standard error
    // Asks for the token without echo; empty when standard input or error is not a terminal.
    std::function<std::string(const std::string& prompt)> ask;
};

// Fills in a user ID or token that is still empty, in this order: the variables FOLVANE_USER_ID
// and FOLVANE_API_TOKEN; the netrc file ($NETRC, else .netrc in the home folder, on Windows
// _netrc before it), whose entry for the account gives the login as user ID and its password as
// token when the login is absent or is the user ID in use; a prompt for the token alone. Nothing
// is looked up without an account name, since the run cannot go on then in any case.
void look_up_credentials(run_settings& settings, std::string_view service_domain, const credential_sources& sources);

}  // namespace folvane::cli
