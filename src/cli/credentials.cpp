#include "cli/credentials.h"

#include <vector>

namespace folvane::cli {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads netrc tokens from a text, one at a time.
struct netrc_reader {
    std::string_view text;
    std::size_t at = 0;

    // The next token; false at the end of the text. `quoted` tells a token that began with a quote.
    bool next(std::string& token, bool& quoted) {
        while (at < text.size() && is_space(text[at])) ++at;
        if (at >= text.size()) return false;
        token.clear();
        quoted = text[at] == '"';
        if (quoted) ++at;
        while (at < text.size()) {
            char c = text[at];
            if (!quoted && is_space(c)) break;  // left for skip_line to see
            ++at;
            if (quoted && c == '"') break;
            if (c == '\\' && at < text.size()) c = text[at++];
            token.push_back(c);
        }
        return true;
    }

    void skip_line() {
        std::size_t end = text.find('\n', at);
        at = end == std::string_view::npos ? text.size() : end + 1;
    }

    // A macro's body: the rest of its first line and every line up to an empty one (white space
    // alone counts as empty).
    void skip_macro() {
        skip_line();
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
            skip_line();
            bool empty = true;
            for (char c : line) empty = empty && is_space(c);
            if (empty) return;
        }
    }
};

// The netrc files to try, in order; the first that can be read is the one.
std::vector<std::string> netrc_paths(const credential_sources& sources) {
    std::string named = sources.variable("NETRC");
    if (!named.empty()) return {named};
    if (sources.home.empty()) return {};
    std::vector<std::string> paths;
    if (sources.rules == fsutil::path_rules::windows) paths.push_back(fsutil::join(sources.home, "_netrc", sources.rules));
    paths.push_back(fsutil::join(sources.home, ".netrc", sources.rules));
    return paths;
}

void take_from_netrc(run_settings& settings, std::string_view service_domain, const credential_sources& sources) {
    for (const std::string& path : netrc_paths(sources)) {
        std::optional<std::string> text = sources.read(path);
        if (!text) continue;
        if (sources.others_can_read(path)) sources.warn("Warn: Others can read " + path);
        std::optional<netrc_entry> entry = find_netrc_entry(*text, account_host(settings.site_name, service_domain));
        if (!entry) return;
        if (settings.user_id.empty()) settings.user_id = entry->login;
        bool same_user = entry->login.empty() || entry->login == settings.user_id;
        if (settings.api_token.empty() && same_user) settings.api_token = entry->password;
        return;
    }
}

}  // namespace

std::optional<netrc_entry> find_netrc_entry(std::string_view text, std::string_view host) {
    // A byte-order mark, as Windows editors may write one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    netrc_reader reader{text};
    std::optional<netrc_entry> machine;
    std::optional<netrc_entry> fallback;
    netrc_entry* current = nullptr;  // the entry being read, when it is one of the two
    std::string token;
    std::string value;
    bool quoted = false;
    bool value_quoted = false;
    while (reader.next(token, quoted)) {
        if (!quoted && token[0] == '#') {
            reader.skip_line();
        } else if (token == "machine") {
            current = nullptr;
            if (reader.next(value, value_quoted) && !machine && fsutil::equal_ignoring_ascii_case(value, host)) current = &machine.emplace();
        } else if (token == "default") {
            current = fallback ? nullptr : &fallback.emplace();
        } else if (token == "login" || token == "password" || token == "account") {
            if (!reader.next(value, value_quoted)) break;
            if (current != nullptr && token == "login") current->login = value;
            if (current != nullptr && token == "password") current->password = value;
        } else if (token == "macdef") {
            reader.next(value, value_quoted);
            reader.skip_macro();
        }
    }
    return machine ? machine : fallback;
}

std::string account_host(std::string_view account_name, std::string_view service_domain) {
    std::string_view domain = service_domain.substr(0, service_domain.rfind(':'));
    return std::string(account_name) + "." + std::string(domain);
}

void look_up_credentials(run_settings& settings, std::string_view service_domain, const credential_sources& sources) {
    if (settings.site_name.empty()) return;
    if (settings.user_id.empty()) settings.user_id = sources.variable("FOLVANE_USER_ID");
    if (settings.api_token.empty()) settings.api_token = sources.variable("FOLVANE_API_TOKEN");
    if (settings.user_id.empty() || settings.api_token.empty()) take_from_netrc(settings, service_domain, sources);
    if (!settings.user_id.empty() && settings.api_token.empty() && sources.ask)
        settings.api_token =
            sources.ask("Token or password for " + settings.user_id + " at " + settings.site_name + ": ");
}

}  // namespace folvane::cli
