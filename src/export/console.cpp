/*
 * Prints lines through put_line, which shows control characters as text when the stream is a
 * terminal, and put_text, which hands the bytes on unchanged. A failed write to standard output
 * does not throw: its error number is kept, and standard_output_failure makes a message of it when
 * asked.
 */
#include "export/console.h"

#include <cerrno>

#include "fsutil/result.h"
#include "fsutil/signal_cleanup.h"
#include "fsutil/terminal.h"

namespace folvane::exporting {

namespace {

// The first error of a write to standard output, 0 while there was none.
int& output_error() {
    static int first = 0;
    return first;
}

void put_text(int fd, std::string_view text) {
    int error = fsutil::write_text(fd, text);
    if (error == 0 || fd != 1) return;  // standard error has no one to tell
    // A reader that closed the pipe is dealt with before the error is noted as an ordinary one.
    if (error == EPIPE) fsutil::end_as_signalled(fsutil::broken_pipe_signal());
    if (output_error() == 0) output_error() = error;
}

void put_line(int fd, std::string_view line) {
    // Decided once: the streams do not change during a run.
    static const bool out_is_terminal = fsutil::is_terminal(1);
    static const bool err_is_terminal = fsutil::is_terminal(2);
    bool terminal = fd == 1 ? out_is_terminal : err_is_terminal;
    std::string out = terminal ? shown_on_terminal(line) : std::string(line);
    out.push_back('\n');
    put_text(fd, out);
}

}  // namespace

void say(std::string_view line) { put_line(1, line); }

// Goes past put_line: no newline is added and nothing is escaped, even on a terminal.
void say_text(std::string_view text) { put_text(1, text); }

void notice(std::string_view line) { put_line(2, line); }

std::optional<std::string> standard_output_failure() {
    if (output_error() == 0) return std::nullopt;
    return "Error: Could not write to standard output (" + fsutil::reason_of(output_error()) + ")";
}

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
        // The high four bits pick the first digit, the low four the second: 0x1B becomes "\x1b".
        // The code must stay below 256 to keep the index inside the table.
        out += hex[code >> 4];
        out += hex[code & 0xF];
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters below.
        auto byte = static_cast<unsigned char>(line[i]);
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
        } else if (byte == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
            // U+0080 to U+009F, the C1 controls, are two bytes in UTF-8.
            escape(static_cast<unsigned char>(line[i + 1]));
            // Skips the second byte, already shown: C2 9B becomes "\x9b" and must not be followed
            // by a raw 9B.
            ++i;
        } else {
            out += line[i];
        }
    }
    return out;
}

}  // namespace folvane::exporting
