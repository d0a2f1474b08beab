/*
 * Turns an argument list into run settings in two passes. read_options checks the syntax of the
 * whole list and yields pairs of letter and value, which parse_command_line then applies in the
 * order given, so a repeated option ends with its last value. Long names are reduced to letters in
 * the first pass, so both spellings share one switch. The usage text and the two checks of text at
 * the end share no state with the parse and are not called by it.
 */
#include "cli/options.h"

#include <cstdlib>
#include <optional>


namespace folvane::cli {

namespace {

// Letters that take a value; 'h' is the only one without.
constexpr std::string_view valued_letters = "nuptosmaMij";

struct long_option {
    std::string_view name;
    char letter;
};

// Each letter here also needs a place in valued_letters and a case in parse_command_line: without
// the first its short form is a syntax error, without the second its value is read and then
// dropped. Help has no long form, so "--help" is a syntax error.
constexpr long_option long_options[] = {
    {"site_name", 'n'},       {"user_id", 'u'},          {"password", 'p'},
    {"template_folder", 't'}, {"output_folder", 'o'},    {"site_id", 's'},
    {"manual_id", 'm'},       {"article_id", 'a'},       {"manual_file_name", 'M'},
    {"object_identifier", 'i'},  {"jobs", 'j'},
};

struct given_option {
    char letter;
    std::string value;
};

// The letter of a long name or unique prefix; nothing when unknown or ambiguous.
std::optional<char> long_letter(std::string_view name) {
    std::optional<char> found;
    int matches = 0;
    for (const long_option& option : long_options) {
        // An exact name wins at once, whatever prefixes were counted before it, so a name that
        // begins another one could still be chosen.
        if (option.name == name) return option.letter;
        if (option.name.substr(0, name.size()) == name) {
            found = option.letter;
            ++matches;
        }
    }
    // "user" fits one name and gives 'u'; "site" fits both site_name and site_id and gives
    // nothing, as does an empty name, which is a prefix of every entry.
    if (matches != 1) return std::nullopt;
    return found;
}

// Reads the whole list first, so that an error anywhere is found before any option acts.
std::optional<std::vector<given_option>> read_options(const std::vector<std::string>& args) {
    std::vector<given_option> given;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // a plain word or "-" alone
        // From here `i` names the next argument, the one to take when the value stands apart,
        // while `arg` still refers to this one.
        ++i;
        if (arg == "--") break;
        if (arg[1] == '-') {
            std::string_view body = std::string_view(arg).substr(2);
            std::size_t equals = body.find('=');
            std::optional<char> letter = long_letter(body.substr(0, equals));
            if (!letter) return std::nullopt;
            if (equals != std::string_view::npos) {
                // Only the first '=' splits: "--password=a=b" gives the value "a=b", and
                // "--password=" an empty one.
                given.push_back({*letter, std::string(body.substr(equals + 1))});
            } else {
                if (i == args.size()) return std::nullopt;
                // The next argument is taken whatever it looks like, so a value may itself begin
                // with '-'.
                given.push_back({*letter, args[i++]});
            }
            continue;
        }
        // Letters can share one argument until one takes a value, which uses up the rest: "-hnabc"
        // gives 'h', then 'n' with "abc". With nothing left, as in "-hn", the value is the next
        // argument.
        for (std::size_t pos = 1; pos < arg.size(); ++pos) {
            char letter = arg[pos];
            if (letter == 'h') {
                given.push_back({'h', {}});
                continue;
            }
            if (valued_letters.find(letter) == std::string_view::npos) return std::nullopt;
            if (pos + 1 < arg.size()) {
                given.push_back({letter, arg.substr(pos + 1)});
            } else {
                if (i == args.size()) return std::nullopt;
                given.push_back({letter, args[i++]});
            }
            break;
        }
    }
    return given;
}

}  // namespace

parsed_command parse_command_line(const std::vector<std::string>& args) {
    parsed_command result;
    std::optional<std::vector<given_option>> given = read_options(args);
    if (!given) {
        result.outcome = parse_outcome::syntax_error;
        return result;
    }
    run_settings& s = result.settings;
    // The pairs belong to this call, so their values can be moved out instead of copied.
    for (given_option& option : *given) {
        switch (option.letter) {
            // Help ends the pass: options before it are already in the settings, those after it
            // are not applied. A syntax error anywhere still comes first, since the list was read
            // whole.
            case 'h': result.outcome = parse_outcome::help; return result;
            case 'n': s.site_name = std::move(option.value); break;
            case 'u': s.user_id = std::move(option.value); break;
            case 'p': s.api_token = std::move(option.value); break;
            case 't': s.template_folder = std::move(option.value); break;
            case 'o': s.output_folder = std::move(option.value); break;
            case 's': s.site_id = std::move(option.value); break;
            case 'm': s.manual_id = std::move(option.value); break;
            case 'a': s.article_id = std::move(option.value); break;
            case 'i': s.object_identifier = std::move(option.value); break;
            case 'j': s.jobs = std::move(option.value); break;
            // "-m 5 -M x" keeps the name x; "-M x -m 5" drops it, because manual_id is still empty
            // when 'M' is applied.
            case 'M':
                // The file name only makes sense for a single manual chosen before it.
                if (!s.manual_id.empty()) s.manual_file_name = std::move(option.value);
                break;
        }
    }
    return result;
}

std::string usage_text(std::string_view service_domain) {
    std::string text;
    auto line = [&text](std::string_view content) {
        text += "    ";
        text += content;
        text += '\n';
    };
    auto empty_line = [&text] { text += '\n'; };
    empty_line();
    line("Usage:");
    line("run -n <account_name> -u <user_id> -p <token_password>");
    line("[-t <template_folder>]");
    line("[-o <output_folder>]");
    line("[-s <site_id>]");
    line("[-m <manual_id>]");
    line("[-a <article_id>]");
    line("[-M <manual_file_name]");
    line("[-i object_identifier]");
    line("[-j <requests_in_flight>]");
    empty_line();
    line("Explanations:");
    line("-n This is used for the name of the account (http://<account_name>." + std::string(service_domain) + ")");
    line("-u Your user ID");
    line("-p Your API token or password");
    line("-t The folder with your templates (optional)");
    line("-o The folder you would like with outputs (optional)");
    line("-s If you'd like to only download one site, specify the ID here (optional)");
    line("-m If you'd like to only download one manual, specify the ID here (optional)");
    line("-a If you'd like to only download one article, specify the ID here (optional)");
    line("-M Pass in a specific name to use for the manual file. Must pass in the -m parameter.");
    line("-i Specifies how the site, manual, and article files should be named. By default the \"id\" "
         "from Folvane is used. You can set this to \"title\" or \"title_id\". \"title_id\" will use the "
         "name with \" [ID]\" appended to the end.");
    line("-j How many requests to keep in flight at once, from 1 to 64 (optional, default 8)");
    empty_line();
    line("Examples:");
    line("run -n quelmarsh -u ardlow -p trombacule -s 15226");
    line("run -n myaccount -u brennoway -p fewBglumKestrelz -a 21234");
    line("");  // the last line is the indent alone
    return text;
}

int jobs_value(std::string_view text) {
    // Eight digits make at most 99999999, which fits a 32-bit int, so the sum below cannot
    // overflow. Leading zeros count towards the eight: "00000008" gives 8, "000000008" gives 0.
    if (text.empty() || text.size() > 8) return 0;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 64 ? value : 0;
}

bool is_host_label(std::string_view name) {
    // The empty case must be settled first, as front() and back() need at least one character.
    if (name.empty() || name.size() > 63) return false;
    if (name.front() == '-' || name.back() == '-') return false;
    for (char c : name) {
        // Explicit ranges keep the answer independent of the locale; a dot is refused too, so a
        // name of several labels does not pass.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace folvane::cli
