/*
 * Turns the limit fields of one answer into an announced_limit. Fields are first joined by name,
 * then cut at commas into members and at semicolons into parameters, with quoted text left whole.
 * Policies with a window become quotas, while statements about the requests left become readings,
 * and the reading with the lowest count supplies remaining, reset and limit together. The policy
 * field has to be read before the combined one, whose members look up their limit by policy name.
 * Text that does not parse gives an empty optional and is dropped, not reported.
 */
#include "service/rate_limit_headers.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>

namespace folvane::service {

namespace {

// A reset beyond this many seconds before the answer's time is a date, as the usual clients read
// it: no service waits for decades, and a date somewhat in the past is still a date.
constexpr double date_margin_seconds = 365.0 * 24 * 60 * 60;

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Splits at each separator outside double quotes.
std::vector<std::string_view> split_outside_quotes(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    bool quoted = false;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Inside quotes a backslash takes the next character with it, so the quote in "a\"b,c"
        // does not end the string and the comma does not split it.
        if (quoted && c == '\\') ++i;
        else if (c == '"') quoted = !quoted;
        else if (!quoted && c == separator) {
            parts.push_back(trimmed(text.substr(begin, i - begin)));
            begin = i + 1;
        }
    }
    // The rest is pushed even when empty, so the result has at least one part; members_of relies
    // on that when it takes pieces[0].
    parts.push_back(trimmed(text.substr(begin)));
    return parts;
}

// A whole number of at most 15 digits (the structured fields' limit), nothing else.
std::optional<long> count_of(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Digits with an optional fraction: seconds.
std::optional<double> seconds_of(std::string_view text) {
    std::size_t point = text.find('.');
    // Without a point, `point` is npos and substr takes the whole text. ".5" is refused, because
    // its whole part is empty.
    std::optional<long> whole = count_of(text.substr(0, point));
    if (!whole) return std::nullopt;
    double value = static_cast<double>(*whole);
    if (point == std::string_view::npos) return value;
    std::string_view fraction = text.substr(point + 1);
    if (fraction.empty() || fraction.size() > 3 || !count_of(fraction)) return std::nullopt;
    double scale = 1;
    // The scale shrinks before each digit is added: for "1.25" it is 0.1 for the 2 and 0.01 for
    // the 5, so 1 grows to 1.2 and then 1.25.
    for (char c : fraction) value += (c - '0') * (scale /= 10);
    return value;
}

// One member of a list: its item and parameters ("name";q=10;w=60 or 10;w=60).
struct member {
    // Views into the text given to members_of, quotes included; that text must outlive the member.
    std::string_view item;
    std::map<std::string, std::string_view> parameters;
};

std::vector<member> members_of(std::string_view text) {
    std::vector<member> out;
    for (std::string_view part : split_outside_quotes(text, ',')) {
        if (part.empty()) continue;
        std::vector<std::string_view> pieces = split_outside_quotes(part, ';');
        member m{pieces[0], {}};
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            std::size_t equals = pieces[i].find('=');
            std::string key = lower(trimmed(pieces[i].substr(0, equals)));
            // A key without "=" is kept with an empty value, which the number readers refuse. When
            // a key is repeated, the last value wins.
            m.parameters[key] = equals == std::string_view::npos ? std::string_view() : trimmed(pieces[i].substr(equals + 1));
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::optional<std::string_view> parameter(const member& m, const std::string& key) {
    auto found = m.parameters.find(key);
    if (found == m.parameters.end()) return std::nullopt;
    return found->second;
}

// A quota and window are usable when at least one request is allowed in a window of some length.
std::optional<rate_quota> quota_of(std::optional<long> quota, std::optional<double> window) {
    if (!quota || !window || *quota < 1 || *window <= 0) return std::nullopt;
    return rate_quota{*quota, *window};
}

// What one form of the fields says about the requests left.
struct reading {
    std::optional<long> remaining;
    std::optional<double> reset;
    std::optional<long> limit;
};

}  // namespace

// Tested by prefix, so it also accepts names that read_announced_limit ignores. A field newly read
// there must match here too, or callers that filter by this would drop it.
bool is_rate_limit_field(const std::string& name) {
    std::string n = lower(name);
    return n.starts_with("ratelimit") || n.starts_with("x-ratelimit-");
}

announced_limit read_announced_limit(const std::vector<header_field>& fields, std::time_t answer_time) {
    // Fields given more than once are one list, as HTTP combines them.
    std::map<std::string, std::string> by_name;
    for (const auto& [name, value] : fields) {
        // The joined strings live in this map, and the views taken below point into them, so it
        // must not change once reading starts.
        std::string& joined = by_name[lower(trimmed(name))];
        if (!joined.empty()) joined += ", ";
        joined += trimmed(value);
    }
    auto field = [&](const char* name) -> std::optional<std::string_view> {
        auto found = by_name.find(name);
        if (found == by_name.end()) return std::nullopt;
        return std::string_view(found->second);
    };
    // A missing field gives an empty view, which count_of and reset_of turn into "not said", so
    // callers need no check of their own.
    auto first_item = [&](const char* name) -> std::string_view {
        std::optional<std::string_view> value = field(name);
        if (!value) return {};
        std::vector<member> list = members_of(*value);
        return list.empty() ? std::string_view() : list[0].item;
    };
    auto reset_of = [&](std::string_view text) -> std::optional<double> {
        std::optional<double> value = seconds_of(text);
        if (!value) return std::nullopt;
        double now = static_cast<double>(answer_time);
        // With an answer time of 1700000000, values above 1668464000 are dates: 1700000030 gives
        // 30 seconds, and 1699999990 is past and gives 0. A plain 30 is far below that and stays
        // 30.
        if (*value > now - date_margin_seconds) return std::max(0.0, *value - now);
        return value;
    };

    announced_limit out;
    std::vector<reading> readings;
    auto add_quota = [&](std::optional<rate_quota> q) {
        // The same quota may be announced by both the policy and the limit field; it is listed
        // once.
        if (q && std::find(out.quotas.begin(), out.quotas.end(), *q) == out.quotas.end()) out.quotas.push_back(*q);
    };

    // RateLimit-Policy: "name";q=100;w=60, ... (or 100;w=60 in the drafts before it).
    std::map<std::string, long, std::less<>> quota_by_name;
    if (std::optional<std::string_view> policy = field("ratelimit-policy")) {
        for (const member& m : members_of(*policy)) {
            std::optional<long> quota = count_of(m.item);
            // A "q" replaces the number read from the item, even when it is unreadable; the policy
            // is then skipped.
            if (std::optional<std::string_view> q = parameter(m, "q")) quota = count_of(*q);
            std::optional<std::string_view> w = parameter(m, "w");
            std::optional<rate_quota> usable = quota_of(quota, w ? seconds_of(*w) : std::nullopt);
            if (!usable) continue;
            add_quota(usable);
            // The name is stored with its quotes, just as the combined field's items keep theirs,
            // so the two compare equal. emplace keeps the first quota when a name occurs twice.
            if (!count_of(m.item)) quota_by_name.emplace(std::string(m.item), usable->quota);
        }
    }

    // RateLimit: "name";r=50;t=30, ... ; or limit=100, remaining=50, reset=30 in the drafts before.
    if (std::optional<std::string_view> combined = field("ratelimit")) {
        std::vector<member> list = members_of(*combined);
        // The first item decides for the whole list: limit=100 has a bare "=", while "a=b";r=5
        // opens with a quote and is a named member. Indexing [0] is fine here, since an item where
        // "=" was found is not empty.
        bool dictionary = !list.empty() && list[0].item.find('=') != std::string_view::npos && list[0].item[0] != '"';
        if (dictionary) {
            reading r;
            for (const member& m : list) {
                std::size_t equals = m.item.find('=');
                if (equals == std::string_view::npos) continue;
                std::string key = lower(trimmed(m.item.substr(0, equals)));
                std::string_view value = trimmed(m.item.substr(equals + 1));
                if (key == "limit") r.limit = count_of(value);
                else if (key == "remaining") r.remaining = count_of(value);
                else if (key == "reset") r.reset = reset_of(value);
            }
            readings.push_back(r);
        } else {
            for (const member& m : list) {
                reading r;
                if (std::optional<std::string_view> left = parameter(m, "r")) r.remaining = count_of(*left);
                if (std::optional<std::string_view> until = parameter(m, "t")) r.reset = reset_of(*until);
                auto named = quota_by_name.find(m.item);
                if (named != quota_by_name.end()) r.limit = named->second;
                else if (out.quotas.size() == 1) r.limit = out.quotas[0].quota;
                readings.push_back(r);
            }
        }
    }

    // RateLimit-Limit: 100 (or 100, 100;w=60 with its window), -Remaining, -Reset.
    if (std::optional<std::string_view> limit = field("ratelimit-limit")) {
        std::vector<member> list = members_of(*limit);
        for (const member& m : list) {
            std::optional<std::string_view> w = parameter(m, "w");
            // For "100, 100;w=60" the first member has no window and adds nothing, while the
            // second adds 100 requests in 60 seconds.
            add_quota(quota_of(count_of(m.item), w ? seconds_of(*w) : std::nullopt));
        }
    }
    // Added even when the fields are absent; the selection below passes over a reading that lacks
    // a count or a reset.
    readings.push_back({count_of(first_item("ratelimit-remaining")), reset_of(first_item("ratelimit-reset")),
                        count_of(first_item("ratelimit-limit"))});
    readings.push_back({count_of(first_item("x-ratelimit-remaining")), reset_of(first_item("x-ratelimit-reset")),
                        count_of(first_item("x-ratelimit-limit"))});

    const reading* lowest = nullptr;
    for (const reading& r : readings) {
        if (!r.remaining || !r.reset) continue;
        // The strict comparison lets the earlier reading win a tie, so the order of the pushes
        // above is a preference: combined field, then separate fields, then the X- forms.
        if (lowest == nullptr || *r.remaining < *lowest->remaining) lowest = &r;
    }
    if (lowest != nullptr) {
        out.remaining = lowest->remaining;
        out.reset = lowest->reset;
        out.limit = lowest->limit;
    }
    // A limit below 1 counts as not said, while the remaining count and reset are kept.
    if (out.limit && *out.limit < 1) out.limit.reset();
    return out;
}

}  // namespace folvane::service
