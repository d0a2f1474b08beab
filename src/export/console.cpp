#include "export/console.h"

#include "fsutil/platform.h"

namespace folvane::exporting {

namespace {

void put_line(int fd, std::string_view line) {
    // Decided once: the streams do not change during a run.
    static const bool out_is_terminal = fsutil::is_terminal(1);
    static const bool err_is_terminal = fsutil::is_terminal(2);
    bool terminal = fd == 1 ? out_is_terminal : err_is_terminal;
    std::string out = terminal ? shown_on_terminal(line) : std::string(line);
    out.push_back('\n');
    fsutil::write_text(fd, out);
}

}  // namespace

void say(std::string_view line) { put_line(1, line); }

void notice(std::string_view line) { put_line(2, line); }

void stop(const fsutil::failure& reason) { stop(reason.status, reason.line); }

void stop(int status, std::string_view line) {
    say(line);
    throw run_stop{status};
}

std::string shown_on_terminal(std::string_view line) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(line.size());
    auto escape = [&](unsigned code) {
        out += "\\x";
        out += hex[code >> 4];
        out += hex[code & 0xF];
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        auto byte = static_cast<unsigned char>(line[i]);
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
        } else if (byte == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
            // U+0080 to U+009F, the C1 controls, are two bytes in UTF-8.
            escape(static_cast<unsigned char>(line[i + 1]));
            ++i;
        } else {
            out += line[i];
        }
    }
    return out;
}

}  // namespace folvane::exporting
