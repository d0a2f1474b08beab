#pragma once
// End-to-end test support: the local HTTPS fake service that a test program shares, runs of the
// test build of the exporter, and scratch folders.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace folvane::testing_support {

// The service domain and port that the test build of the exporter talks to.
// The port comes from the build's test domain, so two build folders can test side by side.
inline const std::string test_domain = TEST_SERVICE_DOMAIN;
inline const std::string test_port = test_domain.substr(test_domain.rfind(':') + 1);
inline const std::string api_host = "acme." + test_domain;
inline const std::string files_origin = "https://files." + test_domain;

// Whether the exporter under test is the Windows build, run under wine (a build configured with
// FOLVANE_WINDOWS_TEST_BUILD). Expectations then follow the Windows rules: paths joined with "\",
// the home folder from %USERPROFILE%, the Windows rules for safe names; and cases that need what
// only POSIX systems have (signals, pseudo-terminals, address-space limits, file modes, links)
// are skipped with SKIP_UNLESS_POSIX_EXPORTER.
inline constexpr bool windows_exporter = EXPORTER_WINDOWS_RULES != 0;

// Whether the exporter under test can convert HTML to Markdown: a Windows build made without the
// gumbo library cannot, and refuses templates that ask for it.
inline constexpr bool markdown_exporter = EXPORTER_MARKDOWN != 0;

// The separator that the exporter joins paths with.
inline const std::string separator = windows_exporter ? "\\" : "/";

// `relative` ("a/b/c") below `root`, joined as the exporter joins and prints it.
std::string printed_path(const std::string& root, const std::string& relative);

// A path as the exporter prints it once it has made it absolute and normalised: on Windows with
// the drive that wine gives the Unix tree (Z:) and "\" separators.
std::string printed_absolute(const std::string& path);

// One request as the fake service received it.
struct logged_request {
    std::string host;                          // the Host header
    std::string path;                          // raw path with query
    std::optional<std::string> authorization;  // the Authorization header, if any
    int connection = 0;                        // number of the TLS connection that carried it, from 1
    double arrival = 0;                        // seconds on the steady clock (CLOCK_MONOTONIC)
    std::optional<int> status;                 // the status answered; none while unanswered
    bool closed = false;                       // the connection was closed without an answer
    std::optional<std::string> if_none_match;  // the conditions of a download, if any
    std::optional<std::string> if_modified_since;
};

// The test CA folder, made when missing.
std::string test_ca_dir();

// tests/support/fake_service.py on 127.0.0.1:<test_port>, started once per test program (by the
// environment that e2e_main.cpp installs) and given each test's account by load(). The account
// JSON follows the fake's format (see the script's docstring: answers, delays, scripted sequences,
// endless, trickling and gzip-bomb bodies, rate limit). Every call is bounded in time and throws
// std::runtime_error when the service fails or does not answer.
struct fake_service {
    fake_service() = default;
    fake_service(const fake_service&) = delete;
    fake_service& operator=(const fake_service&) = delete;
    ~fake_service();

    // Serves this account, with the server certificate in cert_dir (made by make_certificates),
    // from an empty request log, no connections and fresh counters. Returns once the service has
    // confirmed. Starts the service when it is not running.
    void load(const std::string& account_json, const std::string& cert_dir = test_ca_dir());

    std::vector<logged_request> requests() const;
    int tls_connections() const;

    // Waits until a logged request's path contains a match of the regular expression
    // (ECMAScript); false when none came within the limit.
    bool wait_for_request(const std::string& path_pattern,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // Serves nothing until the next load: each test begins so, whatever the last one left running.
    void clear();

    // mark() remembers the log, the connection count and the counters; rewind() goes back there
    // and drops the connections made since. run_exporter uses them between its two runs.
    void mark();
    void rewind();

    // Stops the service, so that connections are refused; the next load starts it again. Its log
    // and connection count stay readable until then.
    void stop();
    bool running() const { return pid > 0; }

    // Starts the process and holds the port (done by the environment; load does it when needed).
    void start();
    // Stops the service and lets other test programs have the port.
    void release_port();

    std::string dir;       // account file and the service's standard error
    int pid = -1;
    int control_fd = -1;   // the service's standard input and output
    int lock_fd = -1;      // holds the port against fake services of other test programs
    mutable std::string unread;  // answer text read past the last line
    std::vector<std::string> stopped_log;  // the log at the last stop
    int stopped_connections = 0;

   private:
    std::vector<std::string> command(const std::string& line, bool until_end = false) const;
};

// The service shared by the tests of this program.
fake_service& shared_service();

// Registers what an end-to-end test program needs (e2e_main.cpp calls it): the environment that
// starts the shared service before the first test and stops it after the last, and the listener
// that, as each test begins, clears the service and makes the folders of make_temp_dir that test's
// own scratch folders.
void install_e2e_support();

// Loads the account into the shared service and returns it (replaces a service per test).
fake_service& load_service(const std::string& account_json);
fake_service& load_service(const std::string& account_json, const std::string& cert_dir);

struct run_result {
    int status;  // exit status; 128 + signal number when killed by a signal; -1 when killed at the time limit
    std::string out;
    std::string err;  // standard error, captured apart from standard output
};

// AddressSanitizer reserves terabytes of address space when a program starts: a limit on the
// address space stops it before it runs, so builds with it cannot test running out of memory.
#ifdef FOLVANE_SANITIZE_BUILD
inline constexpr bool address_space_can_be_limited = false;
#else
inline constexpr bool address_space_can_be_limited = true;
#endif

struct run_options {
    // RLIMIT_AS of the exporter in bytes (0: none), so that running out of memory stays in it.
    unsigned long long address_space_limit = 0;
    // RLIMIT_NOFILE of the exporter (0: as inherited).
    unsigned long open_files_limit = 0;
    // Standard output on a pseudo-terminal (80 x 24, no output processing: `out` holds the bytes
    // as written) instead of a pipe.
    bool terminal = false;
    // Standard input (instead of /dev/null) and standard error (instead of a pipe) on a
    // pseudo-terminal that is set as a new terminal is: a line at a time, with echo, "\n" shown as
    // "\r\n". When standard error is on it, `err` holds what the terminal shows, echo included.
    // Not together with `terminal`. The test types with type_on_terminal.
    bool terminal_input = false;
    bool terminal_errors = false;
    // Standard output written to this file (e.g. "/dev/full") instead of a pipe; `out` stays empty.
    std::string output_file;
    // When not negative: the test's end of the standard output pipe is closed once this many
    // lines have come, as `| head -n N` does; `out` holds those lines.
    int output_lines = -1;
    // When not negative: once this many bytes of standard output have come, the test stops
    // reading both pipes for `output_pause`, as a pager that the user leaves does; the exporter
    // then waits in its writes when a pipe is full.
    long long pause_output_at = -1;
    std::chrono::milliseconds output_pause{0};
    // Extra environment entries, "NAME=value", added to or replacing HOME, LC_ALL and PATH.
    std::vector<std::string> env;
    // Whether run_exporter checks that the result does not depend on -j (see there).
    bool double_run = true;
    // After this the exporter is killed and the run fails.
    std::chrono::milliseconds time_limit = std::chrono::seconds(90);
};

// Runs the test build of the exporter with the given arguments, HOME=home, LC_ALL=C.UTF-8 and
// PATH=/usr/bin:/bin (plus options.env) in its environment and standard input from /dev/null;
// captures standard output and standard error.
//
// Unless the arguments name -j/--jobs or options.double_run is false, it runs twice from the same
// start: first with -j 8, then, after putting every folder that make_temp_dir made in this test
// back as it was and rewinding the shared service (log, connections, counters), with -j 1. The
// test fails with the differences unless both runs give the same status, standard output and
// scratch folders (every entry's kind, mode and bytes or link target; a marker file's bytes
// excepted, since it records modification times), and, when they ended with
// status 0, the same requests in any order. Standard error is not compared. Returns the -j 1 run,
// whose files stay on disk and whose requests stay in the log.
run_result run_exporter(const std::vector<std::string>& args, const std::string& home,
                        const run_options& options = {});

// An exporter started without waiting for it. Killed (and reaped) if still running when dropped.
struct output_capture;
struct exporter_process {
    int pid = -1;
    std::unique_ptr<output_capture> capture;
    int terminal_fd = -1;  // the test's side of its terminal, if it has one (kept after its end)

    exporter_process();
    exporter_process(exporter_process&&) noexcept;
    exporter_process& operator=(exporter_process&&) noexcept;
    ~exporter_process();
};

// Starts the exporter as run_exporter would, once, with the given arguments as they are.
exporter_process start_exporter(const std::vector<std::string>& args, const std::string& home,
                                const run_options& options = {});

// Types on the terminal of an exporter started with a terminal, as a user at it would (Ctrl-C is
// "\x03", the end of input "\x04").
void type_on_terminal(const exporter_process& exporter, const std::string& keys);

// Whether that terminal echoes what is typed, as it is set now.
bool terminal_echoes(const exporter_process& exporter);

// Waits until the exporter's standard error holds the text; false when it has not come within the
// limit or the exporter's output ended without it.
bool wait_for_error_output(const exporter_process& exporter, const std::string& text,
                           std::chrono::milliseconds limit = std::chrono::seconds(30));

// Sends a signal to a started exporter that has not been waited for.
void send_signal(const exporter_process& exporter, int signal_number);

// Waits for the exporter's end: its own status, or 128 + the signal number when a signal ended it.
// After the limit it is killed and the status is -1 (with a note in `err`).
run_result wait_for_end(exporter_process& exporter, std::chrono::milliseconds limit = std::chrono::seconds(90));

// Runs a program (searched in PATH) with exactly this environment and standard input from
// /dev/null, and captures its standard output and error; killed after the limit (status -1).
run_result run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       std::chrono::milliseconds limit = std::chrono::seconds(90));

// The repository's root folder.
std::string repository_root();

// A fresh empty folder, removed when the test program ends. Folders made during a test are that
// test's scratch folders (what run_exporter restores between its two runs).
std::string make_temp_dir();

// Writes each file (relative path -> bytes) below root, creating parents. A path ending in "/"
// makes an empty folder.
void write_files(const std::string& root, const std::map<std::string, std::string>& files);

// Every entry below root: relative path -> bytes for files, relative path + "/" -> "" for folders,
// relative path -> "-> " + target for symbolic links. Empty when root does not exist. A site
// folder's marker file (.folvane-export) reads as "": what it records may differ from run to run.
std::map<std::string, std::string> read_tree(const std::string& root);

// Makes a CA and server certificate (--make-ca) in dir; the test CA itself is made on first use.
void make_certificates(const std::string& dir);

// Splits text into lines at "\n"; a final line without line break is kept.
std::vector<std::string> lines_of(const std::string& text);

std::string base64(const std::string& bytes);

// "Basic " + base64 of user:password.
std::string basic_authorization(const std::string& user, const std::string& password);

// An answer that replaces what the fake service would synthesise for an endpoint.
struct raw_answer {
    std::string endpoint;  // as the exporter requests it, e.g. "sites/1/articles/1000"
    int status;
    std::string body;      // any bytes
};

// The account JSON (an object) with a "raw" member holding these answers.
std::string with_raw_answers(const std::string& account_json, const std::vector<raw_answer>& answers);

// The account JSON (an object) with one more member, e.g. with_member(account, "api",
// R"({"sites": {"sequence": [429, 200]}})").
std::string with_member(const std::string& account_json, const std::string& name, const std::string& value_json);

// An account of one site and one manual with `chapters` chapters of `articles` short articles each
// (IDs 1000 + 10 * chapter + article): many requests, each quickly answered.
std::string chapters_account(int chapters, int articles);

// An account of one site (1, "S"), one manual (10, "M") and one chapter (100, "C") holding these
// articles (JSON objects, comma-separated), serving these files (a JSON object).
std::string one_chapter_account(const std::string& articles_json, const std::string& files_json = "{}");

}  // namespace folvane::testing_support

// Ends a case that needs what only POSIX systems have when the exporter under test is the Windows
// build, with the reason.
#define SKIP_UNLESS_POSIX_EXPORTER(reason)                   \
    if (!::folvane::testing_support::windows_exporter) { \
    } else                                               \
        GTEST_SKIP() << "POSIX only: " << (reason)
