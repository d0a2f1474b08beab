#include "support/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace folvane::testing_support {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr auto service_start_limit = std::chrono::seconds(20);
constexpr auto exporter_run_limit = std::chrono::seconds(90);
constexpr auto port_wait_limit = std::chrono::seconds(60);

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

struct spawned {
    pid_t pid;
    int stdout_fd;  // read end of the child's standard output, or -1
};

// Starts argv[0] (searched in PATH) with standard input from /dev/null, standard output into a
// pipe (when capture) and standard error into stderr_path (when not empty).
spawned spawn(std::vector<std::string> argv, std::vector<std::string>* env, bool capture,
              const std::string& stderr_path) {
    int pipe_fds[2] = {-1, -1};
    if (capture && pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (!stderr_path.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp;
    if (env) envp = c_strings(*env);
    pid_t pid = -1;
    int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) close(pipe_fds[1]);
    if (failed != 0) {
        if (capture) close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
    }
    return {pid, capture ? pipe_fds[0] : -1};
}

int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

int wait_for(pid_t pid) {
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_status_of(wait_status);
}

// Waits up to limit for the child; kills it after that.
int wait_or_kill(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = clock_type::now() + limit;
    int wait_status = 0;
    while (clock_type::now() < deadline) {
        pid_t done = waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) return exit_status_of(wait_status);
        if (done < 0 && errno != EINTR) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    return wait_for(pid);
}

// Reads from fd until EOF or the deadline; false on time-out.
bool read_until_eof(int fd, std::string& into, clock_type::time_point deadline) {
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        into.append(buffer, static_cast<size_t>(n));
    }
}

void run_script(const std::vector<std::string>& script_args) {
    std::vector<std::string> argv = {"python3", FAKE_SERVICE_SCRIPT};
    argv.insert(argv.end(), script_args.begin(), script_args.end());
    spawned child = spawn(argv, nullptr, false, "");
    int status = wait_for(child.pid);
    if (status != 0)
        throw std::runtime_error("fake_service.py " + script_args.front() + " failed with status " +
                                 std::to_string(status));
}

// --- Reading the service log: flat JSON objects of strings, integers and null. ---

struct log_line_reader {
    const std::string& text;
    size_t at = 0;

    [[noreturn]] void fail() const {
        throw std::runtime_error("unreadable fake service log line: " + text);
    }
    void skip_space() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    }
    void expect(char c) {
        skip_space();
        if (at >= text.size() || text[at] != c) fail();
        ++at;
    }
    static void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    unsigned hex4() {
        if (at + 4 > text.size()) fail();
        unsigned value = static_cast<unsigned>(std::stoul(text.substr(at, 4), nullptr, 16));
        at += 4;
        return value;
    }
    std::string string_value() {
        expect('"');
        std::string out;
        while (at < text.size() && text[at] != '"') {
            char c = text[at++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= text.size()) fail();
            char e = text[at++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    unsigned code = hex4();
                    if (code >= 0xD800 && code < 0xDC00 && text.compare(at, 2, "\\u") == 0) {
                        at += 2;
                        unsigned low = hex4();
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, code);
                    break;
                }
                default: out += e;
            }
        }
        expect('"');
        return out;
    }
    logged_request parse() {
        logged_request request;
        expect('{');
        skip_space();
        while (at < text.size() && text[at] != '}') {
            std::string name = string_value();
            expect(':');
            skip_space();
            if (at >= text.size()) fail();
            if (text[at] == '"') {
                std::string value = string_value();
                if (name == "host") request.host = value;
                else if (name == "path") request.path = value;
                else if (name == "authorization") request.authorization = value;
            } else if (text.compare(at, 4, "null") == 0) {
                at += 4;
            } else {
                size_t end = at;
                while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-')) ++end;
                if (end == at) fail();
                if (name == "connection") request.connection = std::stoi(text.substr(at, end - at));
                at = end;
            }
            skip_space();
            if (at < text.size() && text[at] == ',') ++at;
            skip_space();
        }
        expect('}');
        return request;
    }
};

struct temp_dirs {
    std::mutex lock;
    std::vector<std::string> made;
    ~temp_dirs() {
        for (const std::string& dir : made) {
            std::error_code ignored;
            // Tests may leave folders without write permission behind.
            for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ignored);
                 it != fs::recursive_directory_iterator(); it.increment(ignored)) {
                if (it->is_directory(ignored) && !it->is_symlink(ignored))
                    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
            fs::remove_all(dir, ignored);
        }
    }
};

temp_dirs& all_temp_dirs() {
    static temp_dirs dirs;
    return dirs;
}

}  // namespace

// --- fake_service ---

fake_service::fake_service(const std::string& account_json) : fake_service(account_json, test_ca_dir()) {}

fake_service::fake_service(const std::string& account_json, const std::string& cert_dir) {
    // Test programs of other build folders may use the same port: one service per port at a time,
    // held until this object is gone (a test that stops the service early still owns the port).
    std::string lock_path = (fs::temp_directory_path() / ("folvane-fake-service-" + test_port + ".lock")).string();
    lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd < 0) throw std::runtime_error("cannot open " + lock_path + ": " + std::strerror(errno));
    auto lock_deadline = clock_type::now() + port_wait_limit;
    while (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (clock_type::now() > lock_deadline) {
            release_port();
            throw std::runtime_error("port " + test_port + " stayed in use by another test program (" + lock_path + ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Whatever fails below must not leave the port held for the rest of the test program.
    try {
        dir = make_temp_dir();
        std::string account_path = dir + "/account.json";
        log_path = dir + "/requests.jsonl";
        connections_path = dir + "/connections";
        std::string stderr_path = dir + "/service.err";
        write_files(dir, {{"account.json", account_json}, {"requests.jsonl", ""}});

        auto port_deadline = clock_type::now() + port_wait_limit;
        for (;;) {
            spawned child = spawn({"python3", FAKE_SERVICE_SCRIPT, "--account", account_path, "--cert-dir", cert_dir,
                                   "--port", test_port, "--log", log_path, "--connections", connections_path},
                                  nullptr, true, stderr_path);
            pid = child.pid;
            stdout_fd = child.stdout_fd;

            std::string said;
            auto deadline = clock_type::now() + service_start_limit;
            char buffer[256];
            bool timed_out = false;
            while (said.find("ready\n") == std::string::npos) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
                pollfd p{stdout_fd, POLLIN, 0};
                int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
                if (ready < 0 && errno == EINTR) continue;
                ssize_t n = ready > 0 ? read(stdout_fd, buffer, sizeof buffer) : 0;
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    timed_out = ready == 0;
                    break;
                }
                said.append(buffer, static_cast<size_t>(n));
            }
            if (said.find("ready\n") != std::string::npos) return;

            stop();
            std::string complaint = read_whole_file(stderr_path);
            // Something outside these tests holds the port for a moment: wait for it.
            if (complaint.find("Address already in use") != std::string::npos && clock_type::now() < port_deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            throw std::runtime_error(std::string("the fake service did not start") + (timed_out ? " within 20 s" : "") +
                                     ": " + complaint + said);
        }
    } catch (...) {
        stop();
        release_port();
        throw;
    }
}

fake_service::~fake_service() {
    stop();
    release_port();
}

void fake_service::stop() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        wait_or_kill(pid, std::chrono::seconds(10));
        pid = -1;
    }
    if (stdout_fd >= 0) {
        close(stdout_fd);
        stdout_fd = -1;
    }
}

void fake_service::release_port() {
    if (lock_fd >= 0) {
        close(lock_fd);
        lock_fd = -1;
    }
}

std::vector<logged_request> fake_service::requests() const {
    std::vector<logged_request> result;
    std::istringstream log(read_whole_file(log_path));
    std::string line;
    while (std::getline(log, line)) {
        if (line.empty()) continue;
        result.push_back(log_line_reader{line}.parse());
    }
    return result;
}

int fake_service::tls_connections() const {
    std::string count = read_whole_file(connections_path);
    return count.empty() ? 0 : std::stoi(count);
}

// --- the exporter ---

run_result run_exporter(const std::vector<std::string>& args, const std::string& home) {
    test_ca_dir();
    std::vector<std::string> argv = {EXPORTER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"HOME=" + home, "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
    spawned child = spawn(argv, &env, true, "");
    run_result result{0, ""};
    bool finished = read_until_eof(child.stdout_fd, result.out, clock_type::now() + exporter_run_limit);
    close(child.stdout_fd);
    if (!finished) {
        kill(child.pid, SIGKILL);
        wait_for(child.pid);
        result.status = -1;
        result.out += "\n[the exporter did not end within 90 s and was killed]\n";
        return result;
    }
    result.status = wait_for(child.pid);
    return result;
}

// --- folders and files ---

std::string make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "folvane-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    temp_dirs& dirs = all_temp_dirs();
    std::lock_guard<std::mutex> hold(dirs.lock);
    dirs.made.push_back(pattern);
    return pattern;
}

void write_files(const std::string& root, const std::map<std::string, std::string>& files) {
    for (const auto& [relative, bytes] : files) {
        fs::path path = fs::path(root) / relative;
        if (!relative.empty() && relative.back() == '/') {
            fs::create_directories(path);
            continue;
        }
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
}

std::map<std::string, std::string> read_tree(const std::string& root) {
    std::map<std::string, std::string> tree;
    std::error_code error;
    if (!fs::is_directory(root, error)) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = fs::relative(it->path(), root).generic_string();
        if (it->is_symlink()) {
            tree[relative] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            tree[relative + "/"] = "";
        } else {
            tree[relative] = read_whole_file(it->path().string());
        }
    }
    return tree;
}

// --- certificates ---

void make_certificates(const std::string& dir) { run_script({"--make-ca", dir}); }

std::string test_ca_dir() {
    static std::once_flag made;
    std::call_once(made, [] { make_certificates(TEST_CA_DIR); });
    return TEST_CA_DIR;
}

// --- small helpers ---

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string base64(const std::string& in) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    auto byte = [&](size_t k) { return k < in.size() ? static_cast<unsigned char>(in[k]) : 0u; };
    for (; i < in.size(); i += 3) {
        unsigned n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < in.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

std::string basic_authorization(const std::string& user, const std::string& password) {
    return "Basic " + base64(user + ":" + password);
}

std::string with_raw_answers(const std::string& account_json, const std::vector<raw_answer>& answers) {
    size_t close = account_json.find_last_of('}');
    if (close == std::string::npos) throw std::invalid_argument("the account is not a JSON object");
    std::string raw = ", \"raw\": {";
    for (size_t i = 0; i < answers.size(); ++i) {
        if (i > 0) raw += ", ";
        // Endpoints in tests are plain ASCII without quotes or backslashes.
        raw += "\"" + answers[i].endpoint + "\": {\"status\": " + std::to_string(answers[i].status) +
               ", \"body_base64\": \"" + base64(answers[i].body) + "\"}";
    }
    raw += "}";
    return account_json.substr(0, close) + raw + account_json.substr(close);
}

}  // namespace folvane::testing_support
