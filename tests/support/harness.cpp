/*
 * Runs the exporter and the Python fake service as child processes and checks that the exporter's
 * result does not depend on -j. run_exporter() saves the scratch folders, runs with -j 8, puts
 * folders and service back, runs with -j 1 and compares the two. Children start in start_child();
 * a reader thread in output_capture drains their output until wait_for_end() collects it. The one
 * shared fake_service takes commands over a socket and holds a file lock on its port until
 * release_port(). Scratch folders stand in one static list, which a test listener clears before a
 * test.
 */
#include "support/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "json/reader.h"
#include "json/value.h"

// POSIX leaves this declaration to the program. The Python children get the whole environment of
// the test program; the exporter gets a small fixed one.
extern char** environ;

namespace folvane::testing_support {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr auto service_start_limit = std::chrono::seconds(20);
// For a whole answer of the service. The error text in fake_service::command() names these 30 s,
// so change both together.
constexpr auto service_answer_limit = std::chrono::seconds(30);
// Another build folder's test program may hold the port for a whole program run.
constexpr auto port_wait_limit = std::chrono::seconds(300);

// A file that cannot be opened reads as "" without an error, which suits its use in failure
// messages.
std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses errno as it is now, so call it before anything else can change errno, or save and restore
// the value as open_terminal() does.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The pointers lead into the caller's strings, which must stay alive and unchanged until execve.
// The null at the end is what execve expects.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Looks in the test program's PATH, not in the one the child will get. A name with a "/" is taken
// as it is, and an empty PATH entry means the current folder.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("cannot find " + name + " in PATH");
}

// --- child processes ---

struct child_setup {
    std::vector<std::string> argv;  // argv[0] is searched in PATH
    std::vector<std::string> env;
    int in_fd = -1;   // -1: /dev/null
    int out_fd = -1;  // -1: /dev/null
    int err_fd = -1;  // -1: /dev/null
    int controlling_terminal = -1;  // the standard stream (0 to 2) whose terminal becomes the child's own
    // For this limit and the next one, 0 leaves what the test program itself has.
    unsigned long long address_space_limit = 0;
    unsigned long open_files_limit = 0;
};

// fork and exec rather than posix_spawn: the child needs limits and a session of its own.
pid_t start_child(child_setup setup) {
    // Everything that allocates or may throw happens before the fork, because the child may not do
    // either.
    std::string program = find_program(setup.argv.at(0));
    std::vector<char*> args = c_strings(setup.argv);
    std::vector<char*> envp = c_strings(setup.env);
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Tells the parent whether the start worked. Both ends are close-on-exec, so a successful
    // execve closes the child's end and the parent reads end of file; after a failure the child
    // sends its errno instead.
    int report[2];
    if (null_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(system_error("cannot start a process"));
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls here: other threads of the test program may hold locks.
        int in = setup.in_fd >= 0 ? setup.in_fd : null_fd;
        int out = setup.out_fd >= 0 ? setup.out_fd : null_fd;
        int err = setup.err_fd >= 0 ? setup.err_fd : null_fd;
        // dup2 makes copies without the close-on-exec flag, so streams 0 to 2 survive execve while
        // the originals close. A descriptor passed under its own number (make_certificates passes
        // 2 for 2) stays as it is.
        bool ok = ::dup2(in, 0) == 0 && ::dup2(out, 1) == 1 && ::dup2(err, 2) == 2;
        // After the dup2 calls, since controlling_terminal is a stream number. setsid comes first
        // because only a session leader without a terminal can take one.
        if (ok && setup.controlling_terminal >= 0)
            ok = ::setsid() >= 0 && ::ioctl(setup.controlling_terminal, TIOCSCTTY, 0) == 0;
        if (ok && setup.address_space_limit > 0) {
            // Soft and hard limit alike, so that the child cannot simply raise the soft one again.
            rlimit limit{setup.address_space_limit, setup.address_space_limit};
            ok = ::setrlimit(RLIMIT_AS, &limit) == 0;
        }
        if (ok && setup.open_files_limit > 0) {
            rlimit limit{setup.open_files_limit, setup.open_files_limit};
            ok = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
        }
        // An ignored SIGPIPE and blocked signals would pass through execve. The child starts with
        // the default action and an empty mask, whatever the test program has set.
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &default_action, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (ok) ::execve(program.c_str(), args.data(), envp.data());
        // The reason of whichever step failed: the streams, the session, a limit or execve itself.
        int failure = errno;
        (void)!::write(report[1], &failure, sizeof failure);
        ::_exit(127);
    }
    // The closes below may change errno. The parent has to close its copy of the write end, or the
    // read further down would never see the end of file.
    int saved = errno;
    ::close(null_fd);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        errno = saved;
        throw std::runtime_error(system_error("fork"));
    }
    int failure = 0;
    ssize_t n;
    // Blocks until the child has either become the new program or reported a failure, so a
    // returned pid belongs to a program that did start.
    do n = ::read(report[0], &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
        // The child that failed to start is collected here, so that it does not stay behind as a
        // zombie.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(failure));
    }
    return pid;
}

// The shell's convention: a child killed by SIGKILL (9) gives 137. -1 stands for a state that is
// neither an exit nor a signal death.
int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// Waits without a time limit. -1 means that there was no child to wait for or that waitpid failed
// in another way.
int wait_for(pid_t pid) {
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_status_of(wait_status);
}

// Waits up to limit for the child; kills it after that. nullopt when it had to be killed.
std::optional<int> wait_or_kill(pid_t pid, clock_type::time_point deadline) {
    int wait_status = 0;
    // Asks without blocking and sleeps 1, 2, 4, 8, 16 and then 20 ms between tries, so short runs
    // end quickly and long ones cost little.
    for (auto pause = milliseconds(1);; pause = std::min(pause * 2, milliseconds(20))) {
        pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) return exit_status_of(wait_status);
        if (done < 0 && errno != EINTR) return -1;
        // Checked after waitpid, so a child that has already ended gives its real status even when
        // the deadline is past. wait_for_end() relies on that.
        if (clock_type::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
    }
    ::kill(pid, SIGKILL);
    // Collects the killed child; SIGKILL cannot be caught, so this wait is short.
    wait_for(pid);
    return std::nullopt;
}

// Reads one line ("\n" removed) from fd, keeping what follows in `unread`; false at end of input
// or after the deadline.
bool read_line(int fd, std::string& unread, std::string& line, clock_type::time_point deadline) {
    for (;;) {
        // Text left from an earlier read comes first: if "a\nb\n" arrived at once, this call
        // returns "a" and the next one returns "b" without touching fd.
        size_t end = unread.find('\n');
        if (end != std::string::npos) {
            line = unread.substr(0, end);
            unread.erase(0, end + 1);
            return true;
        }
        // Worked out anew on each round, so interruptions and partial lines do not extend the
        // deadline. Less than a millisecond counts as none.
        auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[65536];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A last line without "\n" stays in unread and is not returned.
        if (n <= 0) return false;
        unread.append(buffer, static_cast<size_t>(n));
    }
}

// --- Reading the service log: one JSON object per request ---

// An integer or a floating-point number as a double; 0 for anything else.
double number_in(const json::value& v) {
    if (v.is_floating()) return v.number();
    // The parser hands an integer over as its digits. A double holds whole numbers exactly up to 2
    // to the power of 53.
    if (v.is_integer()) return std::stod(std::string(v.text()));
    return 0;
}

// A member that is missing leaves the field at its default. A line that is no JSON object throws,
// since dropping it would make the requests of two runs look alike or different by mistake.
logged_request read_log_line(const std::string& line) {
    json::parse_result parsed = json::parse(line);
    if (!parsed.ok || !parsed.doc.is_object())
        throw std::runtime_error("unreadable fake service log line (" + parsed.error + "): " + line);
    const json::value& doc = parsed.doc;
    logged_request request;
    if (const json::value* v = doc.find("host"); v && v->is_string()) request.host = v->text();
    if (const json::value* v = doc.find("path"); v && v->is_string()) request.path = v->text();
    if (const json::value* v = doc.find("authorization"); v && v->is_string()) request.authorization = std::string(v->text());
    if (const json::value* v = doc.find("if_none_match"); v && v->is_string()) request.if_none_match = std::string(v->text());
    if (const json::value* v = doc.find("if_modified_since"); v && v->is_string())
        request.if_modified_since = std::string(v->text());
    if (const json::value* v = doc.find("connection")) request.connection = static_cast<int>(number_in(*v));
    if (const json::value* v = doc.find("arrival")) request.arrival = number_in(*v);
    // null is what a connection closed without an answer has; status then stays empty instead of
    // becoming 0.
    if (const json::value* v = doc.find("status"); v && !v->is_null()) request.status = static_cast<int>(number_in(*v));
    if (const json::value* v = doc.find("closed")) request.closed = v->boolean();
    return request;
}

// --- temporary folders ---

// Gives a folder (and everything below it, not following links) owner permission to list, enter
// and change it, so that it can be emptied.
void open_up(const std::string& path) {
    // lstat, so a link to a folder counts as a link and nothing outside the tree is changed.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    ::chmod(path.c_str(), info.st_mode | S_IRWXU);
    // The chmod above has to come first: a folder without read permission cannot be listed.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(path, ignored)) open_up(entry.path().string());
}

// The temporary folders of the program. made lists what has to be deleted at the end, this_test
// the part that run_exporter() saves and puts back. Both lists are used under lock.
struct temp_dirs {
    std::mutex lock;
    std::vector<std::string> made;
    std::vector<std::string> this_test;  // made since the current test began
    ~temp_dirs() {
        for (const std::string& dir : made) {
            // Tests leave entries without permission behind, and remove_all could not look into
            // those. Errors are ignored, since a leftover folder should not turn a finished run
            // into a failure.
            open_up(dir);
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    }
};

temp_dirs& all_temp_dirs() {
    static temp_dirs dirs;
    return dirs;
}

// With scratch false the folder is deleted at the end but not put back between two runs. The
// service's own folder needs that, because the service is using it at that moment.
std::string make_dir(bool scratch) {
    std::string pattern = (fs::temp_directory_path() / "folvane-e2e-XXXXXX").string();
    // mkdtemp writes the real name over the X's, so pattern is the folder's path from here on.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(system_error("mkdtemp"));
    temp_dirs& dirs = all_temp_dirs();
    std::lock_guard<std::mutex> hold(dirs.lock);
    dirs.made.push_back(pattern);
    if (scratch) dirs.this_test.push_back(pattern);
    return pattern;
}

std::vector<std::string> scratch_dirs() {
    temp_dirs& dirs = all_temp_dirs();
    std::lock_guard<std::mutex> hold(dirs.lock);
    return dirs.this_test;
}

// --- snapshots of scratch folders ---

struct saved_entry {
    std::string relative;  // "" for the folder itself
    char kind;             // 'd' folder, 'f' file, 'l' symbolic link
    mode_t mode;
    // Cut, with a digest added, when save_folder() was given a limit; such an entry is good for
    // comparing but not for putting back.
    std::string bytes;     // a file's bytes or a link's target
    decltype(stat::st_mtim) times[2];  // access, modification, as stat gives them
};

// A folder tree with parents before their children.
struct saved_folder {
    std::string root;
    std::vector<saved_entry> entries;
};

std::string joined(const std::string& root, const std::string& relative) {
    return relative.empty() ? root : root + "/" + relative;
}

// Ends the messages of snapshot errors, so the author of the test learns how to turn the second
// run off.
const char* cannot_snapshot =
    "; this test cannot run twice from the same start: give run_exporter run_options with "
    "double_run = false and a comment saying why";

// Entries with these flags could not be removed or changed between the runs, so they are refused
// before the first one. A file that cannot be opened, or a file system without such flags, counts
// as unflagged.
void refuse_flagged(const std::string& path, bool folder) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return;
    int flags = 0;
    bool flagged = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
    ::close(fd);
    if (flagged) throw std::runtime_error(path + " is immutable or append-only" + cannot_snapshot);
}

// Reads what fd names to the end. Past `keep` bytes only a digest is kept: a run that wrote a huge
// file must not fill the test program's memory.
bool read_fd(int fd, std::string& into, size_t keep) {
    char buffer[65536];
    // Each byte is XORed in and the result multiplied, with unsigned overflow wrapping as the
    // method intends. The digest covers the whole file, the kept part included.
    unsigned long long digest = 14695981039346656037ull;  // FNV-1a
    unsigned long long total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) digest = (digest ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
        total += static_cast<unsigned long long>(n);
        if (into.size() < keep) into.append(buffer, std::min(static_cast<size_t>(n), keep - into.size()));
    }
    // With keep at 1,048,576, a file of 3,000,000 bytes gives its first MiB, the size and the
    // digest, so a difference behind the first MiB still shows. A file of exactly keep bytes gets
    // no summary.
    if (total > keep) {
        char summary[96];
        std::snprintf(summary, sizeof summary, "... (%llu bytes in all, FNV-1a %016llx)", total, digest);
        into += summary;
    }
    return true;
}

// Adds the entry and, for a folder, everything below it by calling itself. It throws on whatever
// could not be put back later, before the exporter has run at all.
void save_entry(saved_folder& saved, const std::string& relative, size_t keep) {
    std::string path = joined(saved.root, relative);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error(system_error("cannot examine " + path));
    // The times come from the lstat, before the entry is read, because reading may move its access
    // time.
    saved_entry entry{relative, 'f', info.st_mode & 07777, "", {info.st_atim, info.st_mtim}};
    if (S_ISLNK(info.st_mode)) {
        entry.kind = 'l';
        std::error_code error;
        entry.bytes = fs::read_symlink(path, error).string();
        if (error) throw std::runtime_error("cannot read the link " + path + ": " + error.message());
        saved.entries.push_back(entry);
        return;
    }
    // Sockets, pipes and devices cannot be made again from saved bytes.
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
        throw std::runtime_error(path + " is neither a file, a folder nor a link" + cannot_snapshot);
    bool folder = S_ISDIR(info.st_mode);
    refuse_flagged(path, folder);
    // Entries without permission for their owner are read through a moment of owner permission.
    mode_t needed = folder ? (S_IRUSR | S_IXUSR) : S_IRUSR;
    // True only if a permission was missing and could be added. If the chmod fails, the open below
    // fails too and gives the reason.
    bool opened_up = (info.st_mode & needed) != needed && ::chmod(path.c_str(), info.st_mode | needed) == 0;
    // Has to run on each way out from here on, the throwing ones included, or the test would find
    // its folder changed by the snapshot.
    auto put_back = [&] {
        if (opened_up) ::chmod(path.c_str(), info.st_mode & 07777);
    };
    if (!folder) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        bool ok = fd >= 0 && read_fd(fd, entry.bytes, keep);
        // Taken before close and chmod can overwrite errno.
        std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        put_back();
        if (!ok) throw std::runtime_error("cannot read " + path + ": " + reason + cannot_snapshot);
        saved.entries.push_back(entry);
        return;
    }
    entry.kind = 'd';
    // The folder goes in before its children; restore_folder() depends on this order.
    saved.entries.push_back(entry);
    std::vector<std::string> names;
    DIR* listing = ::opendir(path.c_str());
    if (listing == nullptr) {
        std::string reason = std::strerror(errno);
        put_back();
        throw std::runtime_error("cannot list " + path + ": " + reason + cannot_snapshot);
    }
    // The names are gathered and the listing is closed before going deeper, so a deep tree does
    // not hold one open descriptor per level.
    while (dirent* item = ::readdir(listing)) {
        std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    // readdir gives no fixed order; sorted names make snapshots of the same tree list it alike.
    std::sort(names.begin(), names.end());
    // The folder must stay accessible while its children are read, so its mode is put back after
    // them, or when one of them throws.
    try {
        for (const std::string& name : names) save_entry(saved, relative.empty() ? name : relative + "/" + name, keep);
    } catch (...) {
        put_back();
        throw;
    }
    put_back();
}

// Whole files when `keep` is unlimited (to put them back), else their start and a digest.
saved_folder save_folder(const std::string& root, size_t keep = std::string::npos) {
    saved_folder saved{root, {}};
    // The empty name saves the root itself as the first entry, for its mode and times.
    save_entry(saved, "", keep);
    return saved;
}

// Empties the root, makes the entries again from top to bottom with open permissions, then sets
// modes and times from bottom to top. The snapshot must have been taken without a limit, or
// shortened files would be written back.
void restore_folder(const saved_folder& saved) {
    const std::string& root = saved.root;
    open_up(root);
    std::error_code error;
    // Listed in full before anything is deleted, so that the removal does not disturb a running
    // iteration.
    std::vector<fs::path> children;
    for (const auto& entry : fs::directory_iterator(root, error)) children.push_back(entry.path());
    if (error) throw std::runtime_error("cannot list " + root + ": " + error.message());
    for (const fs::path& child : children) {
        fs::remove_all(child, error);
        if (error)
            throw std::runtime_error("cannot empty " + root + " between the two runs: " + child.string() + ": " +
                                     error.message() + cannot_snapshot);
    }
    for (const saved_entry& entry : saved.entries) {
        // The root was emptied but not removed, so it needs no mkdir; the last loop still puts
        // back its mode and times.
        if (entry.relative.empty()) continue;
        std::string path = joined(root, entry.relative);
        bool ok = true;
        if (entry.kind == 'd') {
            // Folders start as 0700 and files as 0600, because the saved mode may forbid filling
            // them. The last loop sets the real one.
            ok = ::mkdir(path.c_str(), 0700) == 0;
        } else if (entry.kind == 'l') {
            ok = ::symlink(entry.bytes.c_str(), path.c_str()) == 0;
        } else {
            // O_EXCL makes something left over from the first run an error instead of overwriting
            // it.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ok = fd >= 0;
            // write may take part of the bytes, so the loop goes on from where it stopped. An
            // empty file skips the loop.
            for (size_t done = 0; ok && done < entry.bytes.size();) {
                ssize_t n = ::write(fd, entry.bytes.data() + done, entry.bytes.size() - done);
                if (n < 0 && errno == EINTR) continue;
                ok = n > 0;
                if (ok) done += static_cast<size_t>(n);
            }
            // Some file systems report a failed write only at close.
            if (fd >= 0 && ::close(fd) != 0) ok = false;
        }
        if (!ok) throw std::runtime_error(system_error("cannot put back " + path));
    }
    // Children before parents, so that no later change touches a restored time.
    for (auto it = saved.entries.rbegin(); it != saved.entries.rend(); ++it) {
        // In reverse order a folder may lose its permissions here, since its children are
        // finished. chmod would follow a link to its target, so links get their times alone.
        std::string path = joined(root, it->relative);
        if (it->kind != 'l' && ::chmod(path.c_str(), it->mode) != 0)
            throw std::runtime_error(system_error("cannot put back the mode of " + path));
        ::utimensat(AT_FDCWD, path.c_str(), it->times, AT_SYMLINK_NOFOLLOW);
    }
}

// What the comparison of two runs looks at: absolute path (folders with a trailing "/") -> kind,
// mode and bytes.
std::map<std::string, std::string> comparable(const std::vector<saved_folder>& folders) {
    // The times in the snapshots are left out on purpose: two runs happen at different moments and
    // could not agree on them.
    std::map<std::string, std::string> result;
    for (const saved_folder& folder : folders) {
        for (const saved_entry& entry : folder.entries) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(entry.mode));
            std::string path = joined(folder.root, entry.relative);
            // Only the presence and mode of the marker count, because its contents may rightly
            // differ between two runs.
            bool marker = entry.kind == 'f' && fs::path(entry.relative).filename() == ".folvane-export";
            if (marker) result[path] = std::string("marker file, mode ") + mode;
            else if (entry.kind == 'd') result[path + "/"] = std::string("folder, mode ") + mode;
            else if (entry.kind == 'l') result[path] = "link to " + entry.bytes;
            else result[path] = std::string("file, mode ") + mode + ", " + std::to_string(entry.bytes.size()) +
                                " bytes: " + entry.bytes;
        }
    }
    return result;
}

// Text for a failure message: printable ASCII as it is, the rest escaped, long texts cut.
std::string shown(const std::string& text, size_t limit = 200) {
    std::string out = "\"";
    // limit counts bytes of the input, not of the escaped result. A carriage return becomes \x0d,
    // and a character outside ASCII one escape per byte.
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    out += "\"";
    if (text.size() > limit) out += "...";
    return out;
}

// Conditions are part of a request: fetching ahead must ask as the walk would.
std::string request_key(const logged_request& request) {
    // What was asked, without connection number, arrival time and status. A missing authorization
    // gets a text of its own, so it differs from an empty one.
    std::string key = request.host + " " + request.path + " " + request.authorization.value_or("(no authorization)");
    if (request.if_none_match) key += " If-None-Match: " + *request.if_none_match;
    if (request.if_modified_since) key += " If-Modified-Since: " + *request.if_modified_since;
    return key;
}

// Parallel downloads change the order of the requests but must not change which ones are made, nor
// how often; sorting removes the order alone.
std::vector<std::string> sorted_requests(const std::vector<logged_request>& requests) {
    std::vector<std::string> keys;
    for (const logged_request& request : requests) keys.push_back(request_key(request));
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Elements of `a` not matched one for one in `b` (both sorted).
std::vector<std::string> missing_from(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> rest;
    // Repeats count: with x, x, y in a and x, y in b the result is one x, so a file fetched twice
    // is noticed.
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(rest));
    return rest;
}

struct run_record {
    run_result result;
    std::map<std::string, std::string> tree;
    std::vector<std::string> requests;  // sorted
};

// The differences between the -j 8 and the -j 1 run, one line each; empty when none.
std::string differences(const run_record& parallel, const run_record& sequential) {
    std::ostringstream text;
    if (parallel.result.status != sequential.result.status)
        text << "  exit status: " << parallel.result.status << " with -j 8, " << sequential.result.status
             << " with -j 1\n";
    // The first differing line is enough here, as later ones often follow from it. Standard error
    // is not compared; run_exporter() adds it to the failure message.
    if (parallel.result.out != sequential.result.out) {
        std::vector<std::string> a = lines_of(parallel.result.out), b = lines_of(sequential.result.out);
        size_t line = 0;
        while (line < a.size() && line < b.size() && a[line] == b[line]) ++line;
        // Lines are counted from 1 for the reader. If one output is the beginning of the other,
        // the shorter side shows as "(nothing)".
        text << "  standard output from line " << line + 1 << ": "
             << (line < a.size() ? shown(a[line]) : std::string("(nothing)")) << " with -j 8, "
             << (line < b.size() ? shown(b[line]) : std::string("(nothing)")) << " with -j 1\n";
    }
    int shown_entries = 0;
    // Folder entries and requests share one allowance of 20 lines. The 21st prints "..." and the
    // rest are dropped, so a run that went quite wrong stays readable.
    auto entry_line = [&](const std::string& line) {
        if (++shown_entries <= 20) text << line;
        else if (shown_entries == 21) text << "  ...\n";
    };
    // This pass finds entries that changed or exist only after -j 8; the second pass needs to look
    // only for those missing here.
    for (const auto& [path, what] : parallel.tree) {
        auto other = sequential.tree.find(path);
        if (other == sequential.tree.end()) entry_line("  " + path + ": only after -j 8 (" + shown(what, 80) + ")\n");
        else if (other->second != what)
            entry_line("  " + path + ": " + shown(what, 120) + " after -j 8, " + shown(other->second, 120) +
                       " after -j 1\n");
    }
    for (const auto& [path, what] : sequential.tree)
        if (parallel.tree.count(path) == 0) entry_line("  " + path + ": only after -j 1 (" + shown(what, 80) + ")\n");
    // Compared after two successes only. When a run fails, how many requests were already out
    // depends on how far the parallel downloads had got.
    if (parallel.result.status == 0 && sequential.result.status == 0 && parallel.requests != sequential.requests) {
        for (const std::string& request : missing_from(parallel.requests, sequential.requests))
            entry_line("  request only with -j 8: " + shown(request) + "\n");
        for (const std::string& request : missing_from(sequential.requests, parallel.requests))
            entry_line("  request only with -j 1: " + shown(request) + "\n");
    }
    return text.str();
}

// A test that picks the number of jobs itself gets a single run. The prefixes cover "-j 4", "-j4"
// and the long option, also when shortened.
bool names_jobs(const std::vector<std::string>& args) {
    for (const std::string& arg : args)
        if (arg.rfind("-j", 0) == 0 || arg.rfind("--j", 0) == 0) return true;
    return false;
}

std::vector<std::string> exporter_environment(const std::string& home, const std::vector<std::string>& extra) {
    // A fixed start instead of the test program's environment, so the results do not depend on the
    // settings of whoever runs the tests.
    std::vector<std::string> env = {"HOME=" + home, "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
    for (const std::string& entry : extra) {
        // The "=" is part of the name, so "HOME=/x" is compared as "HOME=" and cannot replace a
        // variable that merely starts with HOME. Extra entries must have the form NAME=value.
        std::string name = entry.substr(0, entry.find('=') + 1);
        auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        if (same != env.end()) *same = entry;
        else env.push_back(entry);
    }
    // The Windows exporter's home folder is %USERPROFILE%: the same folder (empty: none).
    if (windows_exporter) {
        // Done after the extra entries, so it follows a HOME that the test has replaced. The entry
        // is found because HOME is part of the fixed start; 5 is the length of "HOME=".
        auto home_entry = std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("HOME=", 0) == 0; });
        env.push_back("USERPROFILE=" + home_entry->substr(5));
    }
    return env;
}

run_result run_once(const std::vector<std::string>& args, const std::string& home, const run_options& options) {
    exporter_process exporter = start_exporter(args, home, options);
    return wait_for_end(exporter, options.time_limit);
}

}  // namespace

// --- the exporter's output ---

struct output_capture {
    int out_fd = -1;
    int err_fd = -1;
    // Guards out, err and done while the reader runs. After the thread has been joined they may be
    // read without it.
    std::mutex lock;
    std::condition_variable finished;
    std::condition_variable grew;  // more output arrived
    std::string out;
    std::string err;
    bool done = false;
    // Atomic because it is set without the lock; the reader looks at it at least about every 100
    // ms while it is not pausing.
    std::atomic<bool> stop{false};
    std::thread reader;
    int out_lines = -1;  // when not negative, standard output is closed after that many lines
    long long pause_at = -1;  // when not negative, reading pauses once standard output holds that many bytes
    std::chrono::milliseconds pause{0};

    // Closes standard output after `out_lines` lines, keeping those only.
    void end_output_after_lines(pollfd& out_poll) {
        // Called with the lock held. With out_lines 2 and "a\nb\nc" the end is at 4, so "a\nb\n"
        // stays. Too few lines so far leave everything open. After the close, an exporter writing
        // to a pipe finds that nobody reads.
        size_t end = 0;
        for (int line = 0; line < out_lines; ++line) {
            end = out.find('\n', end);
            if (end == std::string::npos) return;
            ++end;
        }
        out.resize(end);
        ::close(out_fd);
        out_fd = -1;
        out_poll.fd = -1;
    }

    // Reads both until each ends (a pseudo-terminal ends with EIO once the child is gone).
    void read_all() {
        // poll skips negative descriptors, so -1 marks a stream that has ended or is not captured,
        // such as output going to a file.
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        std::string* into[2] = {&out, &err};
        char buffer[65536];
        while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !stop) {
            // The timeout lets the loop notice stop even when no output comes.
            int ready = ::poll(fds, 2, 100);
            if (ready < 0 && errno != EINTR) break;
            for (int i = 0; i < 2 && ready > 0; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    fds[i].fd = -1;
                    continue;
                }
                bool pause_now = false;
                {
                    // Held for the append alone. The pause below happens without the lock, so
                    // wait_for_error_output() and wait_for_end() are not held up by it.
                    std::lock_guard<std::mutex> hold(lock);
                    into[i]->append(buffer, static_cast<size_t>(n));
                    if (i == 0 && out_lines >= 0) end_output_after_lines(fds[0]);
                    grew.notify_all();
                    pause_now = i == 0 && pause_at >= 0 && out.size() >= static_cast<size_t>(pause_at);
                }
                if (pause_now) {
                    // Reading pauses once. Meanwhile the pipe or terminal fills up, and the
                    // exporter has to cope with a slow reader.
                    pause_at = -1;
                    std::this_thread::sleep_for(pause);
                }
            }
        }
        std::lock_guard<std::mutex> hold(lock);
        // Set however the loop ended, by stop or a poll error as well, so that those waiting do
        // not sit out their whole limit.
        done = true;
        finished.notify_all();
        grew.notify_all();
    }

    // The thread is joined before the descriptors are closed; otherwise it could poll a number
    // that already belongs to another file.
    ~output_capture() {
        stop = true;
        if (reader.joinable()) reader.join();
        if (out_fd >= 0) ::close(out_fd);
        if (err_fd >= 0) ::close(err_fd);
    }
};

exporter_process::exporter_process() = default;
// The source is left with -1 for the process and the terminal, so its destructor neither kills the
// child nor closes the descriptor that now belong here.
exporter_process::exporter_process(exporter_process&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      capture(std::move(other.capture)),
      terminal_fd(std::exchange(other.terminal_fd, -1)) {}
// Ends the child this object had, as the destructor would, before it takes over the other one.
exporter_process& exporter_process::operator=(exporter_process&& other) noexcept {
    if (this != &other) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait_for(pid);
        }
        capture.reset();
        if (terminal_fd >= 0) ::close(terminal_fd);
        pid = std::exchange(other.pid, -1);
        capture = std::move(other.capture);
        terminal_fd = std::exchange(other.terminal_fd, -1);
    }
    return *this;
}
// A child still running here was not waited for, for instance because an ASSERT left the test
// early. It is killed and collected, so it cannot disturb the next test. wait_for_end() sets pid
// to -1 and so avoids this.
exporter_process::~exporter_process() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        wait_for(pid);
        pid = -1;
    }
    capture.reset();
    if (terminal_fd >= 0) ::close(terminal_fd);
}

namespace {

// A pseudo-terminal: the side the exporter gets and the side the test reads and types on.
struct terminal_pair {
    int ours = -1;
    int theirs = -1;
};

terminal_pair open_terminal(bool raw) {
    terminal_pair pair;
    // O_NOCTTY keeps the test program from getting this terminal as its own; the child takes it in
    // start_child().
    pair.ours = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (pair.ours < 0 || ::grantpt(pair.ours) != 0 || ::unlockpt(pair.ours) != 0 ||
        ::ptsname_r(pair.ours, name, sizeof name) != 0) {
        if (pair.ours >= 0) ::close(pair.ours);
        throw std::runtime_error(system_error("cannot make a pseudo-terminal"));
    }
    pair.theirs = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings {};
    if (pair.theirs < 0 || ::tcgetattr(pair.theirs, &settings) != 0) {
        // The closes may change errno, which the message needs.
        int saved = errno;
        ::close(pair.ours);
        if (pair.theirs >= 0) ::close(pair.theirs);
        errno = saved;
        throw std::runtime_error(system_error(std::string("cannot open ") + name));
    }
    // Raw: what the exporter writes arrives unchanged (no "\r" added before "\n").
    if (raw) {
        ::cfmakeraw(&settings);
        ::tcsetattr(pair.theirs, TCSANOW, &settings);
    }
    // 24 rows and 80 columns. A new pseudo-terminal reports a size of 0 by 0, which would make
    // output that depends on the width hard to predict.
    winsize size{24, 80, 0, 0};
    ::ioctl(pair.theirs, TIOCSWINSZ, &size);
    return pair;
}

// Starts the child with its standard streams as the options say, its output captured.
exporter_process start_captured(child_setup setup, const run_options& options) {
    // A terminal is one stream of bytes: with errors on it as well, the captured output could not
    // be told apart from them.
    if (options.terminal && (options.terminal_input || options.terminal_errors))
        throw std::logic_error("start_exporter: standard output shares its terminal with no other stream");
    auto capture = std::make_unique<output_capture>();
    exporter_process exporter;
    // Every descriptor the child gets; closed here once it has them.
    std::vector<int> given;
    auto close_given = [&] {
        for (int fd : given) ::close(fd);
    };
    // Our end goes straight into the capture, whose destructor closes it if a later step throws;
    // the child's end joins given.
    auto pipe_for = [&](int& ours, int& theirs) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            close_given();
            throw std::runtime_error(system_error("pipe"));
        }
        ours = ends[0];
        theirs = ends[1];
        given.push_back(theirs);
    };
    if (options.terminal || options.terminal_input || options.terminal_errors) {
        // Raw for standard output only. A terminal for input or errors keeps its usual settings,
        // echo included, which terminal_echoes() reports on.
        terminal_pair terminal = open_terminal(options.terminal);
        given.push_back(terminal.theirs);
        // The number of the standard stream that will be the terminal once the child has made its
        // dup2 calls.
        setup.controlling_terminal = options.terminal ? 1 : options.terminal_input ? 0 : 2;
        if (options.terminal) {
            capture->out_fd = terminal.ours;
            setup.out_fd = terminal.theirs;
        }
        if (options.terminal_errors) {
            capture->err_fd = terminal.ours;
            setup.err_fd = terminal.theirs;
        }
        if (options.terminal_input) setup.in_fd = terminal.theirs;
        // The capture closes its descriptor itself, so the exporter object gets a copy for typing.
        // With terminal input alone nothing is captured from the terminal, and the one descriptor
        // goes to the object.
        if (options.terminal || options.terminal_errors) exporter.terminal_fd = ::fcntl(terminal.ours, F_DUPFD_CLOEXEC, 0);
        else exporter.terminal_fd = terminal.ours;
    }
    if (!options.output_file.empty()) {
        if (options.terminal) throw std::logic_error("start_exporter: standard output goes to a terminal or a file");
        // Without O_CREAT, so the file or device has to exist already.
        setup.out_fd = ::open(options.output_file.c_str(), O_WRONLY | O_CLOEXEC);
        if (setup.out_fd < 0) {
            close_given();
            throw std::runtime_error(system_error("cannot open " + options.output_file));
        }
        given.push_back(setup.out_fd);
    }
    // Still negative only when neither a terminal nor a file was chosen. For a file the capture
    // has no output descriptor, and the result's out stays empty.
    if (setup.out_fd < 0) pipe_for(capture->out_fd, setup.out_fd);
    // These settings must be in place before the reader thread starts, since it reads them without
    // further checks.
    capture->out_lines = options.output_lines;
    capture->pause_at = options.pause_output_at;
    capture->pause = options.output_pause;
    if (setup.err_fd < 0) pipe_for(capture->err_fd, setup.err_fd);
    try {
        exporter.pid = start_child(setup);
    } catch (...) {
        close_given();
        throw;
    }
    // As long as this program held the child's ends, the reader would not see the end of the
    // output after the child is gone.
    close_given();
    // The thread gets the address of the capture object, which stays the same when ownership moves
    // into exporter below.
    output_capture* reading = capture.get();
    capture->reader = std::thread([reading] { reading->read_all(); });
    exporter.capture = std::move(capture);
    return exporter;
}

}  // namespace

exporter_process start_exporter(const std::vector<std::string>& args, const std::string& home,
                                const run_options& options) {
    // Called for its effect: the certificates exist before the exporter starts, even if the
    // service was not loaded.
    test_ca_dir();
    child_setup setup;
    setup.argv = {EXPORTER_PATH};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.env = exporter_environment(home, options.env);
    setup.address_space_limit = options.address_space_limit;
    setup.open_files_limit = options.open_files_limit;
    return start_captured(std::move(setup), options);
}

// The same start, capture and time limit as for the exporter, but with the environment exactly as
// given and no terminal.
run_result run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       std::chrono::milliseconds limit) {
    child_setup setup;
    setup.argv = argv;
    setup.env = env;
    exporter_process program = start_captured(std::move(setup), {});
    return wait_for_end(program, limit);
}

// Bytes written on our side of the terminal reach the program as if typed. A write that takes only
// part of the keys counts as a failure.
void type_on_terminal(const exporter_process& exporter, const std::string& keys) {
    if (exporter.terminal_fd < 0) throw std::logic_error("type_on_terminal: the exporter has no terminal");
    if (::write(exporter.terminal_fd, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        throw std::runtime_error(system_error("cannot type on the terminal"));
}

bool terminal_echoes(const exporter_process& exporter) {
    // On Linux the settings read on our side are those of the side the exporter has, so this shows
    // whether it switched the echo off.
    termios settings {};
    if (exporter.terminal_fd < 0 || ::tcgetattr(exporter.terminal_fd, &settings) != 0)
        throw std::logic_error("terminal_echoes: the exporter has no terminal");
    return (settings.c_lflag & ECHO) != 0;
}

bool wait_for_error_output(const exporter_process& exporter, const std::string& text, std::chrono::milliseconds limit) {
    if (!exporter.capture) throw std::logic_error("wait_for_error_output: nothing to wait for");
    output_capture& capture = *exporter.capture;
    auto deadline = clock_type::now() + limit;
    std::unique_lock<std::mutex> hold(capture.lock);
    // Searches the whole text each time, since the wanted words may arrive in two pieces. done
    // ends the wait early when no more can come; the second search then decides the answer.
    return capture.grew.wait_until(hold, deadline, [&] { return capture.err.find(text) != std::string::npos || capture.done; }) &&
           capture.err.find(text) != std::string::npos;
}

void send_signal(const exporter_process& exporter, int signal_number) {
    // kill with 0 or -1 would signal a whole group of processes, or all that this user may signal,
    // the test program among them.
    if (exporter.pid <= 0) throw std::logic_error("send_signal: the exporter was already waited for");
    ::kill(exporter.pid, signal_number);
}

// Waits for the output, then for the process, then for the rest of the output. It empties
// exporter, so a second call throws; limit applies to the first two steps together.
run_result wait_for_end(exporter_process& exporter, std::chrono::milliseconds limit) {
    if (exporter.pid <= 0 || !exporter.capture) throw std::logic_error("wait_for_end: nothing to wait for");
    auto deadline = clock_type::now() + limit;
    output_capture& capture = *exporter.capture;
    {
        // The output ends when the exporter does, unless it closed it early.
        std::unique_lock<std::mutex> hold(capture.lock);
        capture.finished.wait_until(hold, deadline, [&] { return capture.done; });
    }
    // Under the same deadline. A child that ended in time is not killed, even if the wait for its
    // output used up the limit.
    std::optional<int> status = wait_or_kill(exporter.pid, deadline);
    exporter.pid = -1;
    {
        std::unique_lock<std::mutex> hold(capture.lock);
        // After the process is gone some output may still be unread, or another process may hold
        // the pipe open. Five seconds is the most this may add.
        capture.finished.wait_for(hold, std::chrono::seconds(5), [&] { return capture.done; });
    }
    capture.stop = true;
    // From here on no other thread touches out and err, so they can be copied without the lock.
    if (capture.reader.joinable()) capture.reader.join();
    run_result result{status.value_or(-1), capture.out, capture.err};
    // No status means that the child was killed at the deadline. The status becomes -1, and both
    // texts get the note, so it shows whichever of them a test prints.
    if (!status) {
        std::string note = "\n[the exporter did not end within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                           " s and was killed]\n";
        result.out += note;
        result.err += note;
    }
    exporter.capture.reset();
    return result;
}

// The check behind most exporter tests: run with -j 8, go back to the start, run with -j 1 and
// compare. A difference is a test failure, but the caller still gets a result for its own checks.
run_result run_exporter(const std::vector<std::string>& args, const std::string& home, const run_options& options) {
    if (!options.double_run || names_jobs(args)) return run_once(args, home, options);

    std::vector<saved_folder> start;
    // Whole contents, because these snapshots are written back; the ones for comparing are limited
    // below.
    for (const std::string& dir : scratch_dirs()) start.push_back(save_folder(dir));
    fake_service& service = shared_service();
    // A test may have stopped the service on purpose. Then there is nothing to mark, rewind or
    // compare, and commands would throw.
    bool serving = service.running();
    // The point to which the rewind returns, so that both runs meet the same scripted answers from
    // the same place.
    if (serving) service.mark();

    auto with_jobs = [&](const char* jobs) {
        std::vector<std::string> all = {"-j", jobs};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    auto record_of = [&](run_result result) {
        run_record record{std::move(result), {}, {}};
        std::vector<saved_folder> after;
        // Files are kept up to 1 MiB here and by digest beyond that, since the two trees are only
        // compared.
        for (const saved_folder& folder : start) after.push_back(save_folder(folder.root, 1 << 20));
        record.tree = comparable(after);
        if (serving && service.running()) record.requests = sorted_requests(service.requests());
        return record;
    };

    // -j 8 goes first, so what remains afterwards, the files, the service's log and the returned
    // result, all belong to the run with -j 1.
    run_record parallel = record_of(run_once(with_jobs("8"), home, options));
    for (const saved_folder& folder : start) restore_folder(folder);
    if (serving && service.running()) service.rewind();
    run_record sequential = record_of(run_once(with_jobs("1"), home, options));

    std::string found = differences(parallel, sequential);
    if (!found.empty()) {
        std::string command;
        for (const std::string& arg : args) command += " " + shown(arg, 80);
        // Does not end the test, so its own checks still run and may explain the difference.
        ADD_FAILURE() << "The exporter's result depends on -j: the run with -j 8 and the run with -j 1 differ:\n"
                      << found << "arguments:" << command << "\n"
                      << "standard error with -j 8: " << shown(parallel.result.err, 2000) << "\n";
    }
    return sequential.result;
}

// --- fake_service ---

fake_service::~fake_service() { release_port(); }

void fake_service::start() {
    // Calling start() on a running service does nothing, so load() may call it without asking.
    if (pid > 0) return;
    if (lock_fd < 0) {
        // Test programs of other build folders may use the same port: one service per port at a
        // time, held until the program ends (a test that stops the service still owns the port).
        std::string lock_path = (fs::temp_directory_path() / ("folvane-fake-service-" + test_port + ".lock")).string();
        // Close-on-exec, or the service child would hold the lock too and keep the port reserved
        // after this program has released it.
        lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock_fd < 0) throw std::runtime_error(system_error("cannot open " + lock_path));
        auto lock_deadline = clock_type::now() + port_wait_limit;
        // Tried every 50 ms instead of blocking, so that the limit can be applied. The system
        // drops the lock when the holder's descriptor closes, also after a crash.
        while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
            if (clock_type::now() > lock_deadline) {
                release_port();
                throw std::runtime_error("port " + test_port + " stayed in use by another test program (" +
                                         lock_path + ")");
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
    }
    // Kept across restarts and made outside the scratch list, so it is not put back between two
    // runs.
    if (dir.empty()) dir = make_dir(false);
    std::string err_path = dir + "/service.err";
    std::vector<std::string> inherited;
    for (char** entry = environ; *entry != nullptr; ++entry) inherited.push_back(*entry);

    auto port_deadline = clock_type::now() + port_wait_limit;
    for (;;) {
        // One socket carries the commands and their answers; closing it ends the service, also
        // when this program dies.
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error(system_error("socketpair"));
        // Emptied on each attempt, so the complaint read below belongs to this one. If it cannot
        // be opened, the service's errors go to /dev/null.
        int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        child_setup setup;
        setup.argv = {"python3", FAKE_SERVICE_SCRIPT, "--control", "--port", test_port};
        setup.env = inherited;
        setup.in_fd = ends[1];
        setup.out_fd = ends[1];
        setup.err_fd = err_fd;
        try {
            pid = start_child(setup);
        } catch (...) {
            ::close(ends[0]);
            ::close(ends[1]);
            if (err_fd >= 0) ::close(err_fd);
            throw;
        }
        ::close(ends[1]);
        if (err_fd >= 0) ::close(err_fd);
        control_fd = ends[0];
        // Text left from an earlier service must not be taken for an answer of this one.
        unread.clear();

        std::string said;
        // The service has to say "ready" before it gets commands; another line, silence or an
        // early end counts as a failed start.
        bool ready = read_line(control_fd, unread, said, clock_type::now() + service_start_limit) && said == "ready";
        if (ready) return;
        // Ends and collects the child first, so that its error file is complete when it is read.
        stop();
        std::string complaint = read_whole_file(err_path);
        // Something outside these tests holds the port for a moment: wait for it.
        if (complaint.find("Address already in use") != std::string::npos && clock_type::now() < port_deadline) {
            std::this_thread::sleep_for(milliseconds(200));
            continue;
        }
        throw std::runtime_error("the fake service did not start: " + complaint + said);
    }
}

void fake_service::stop() {
    if (pid > 0) {
        // What it logged stays readable after the stop.
        try {
            // Must come before the signal, while the service can still answer. If it no longer
            // can, the saved log is empty rather than one from an earlier stop.
            stopped_log = command("log", true);
            stopped_connections = tls_connections();
        } catch (const std::runtime_error&) {
            stopped_log.clear();
            stopped_connections = 0;
        }
        ::kill(pid, SIGTERM);
        // Ten seconds to end after SIGTERM, then SIGKILL. The port's lock is not touched here, so
        // the service can be started again on the same port.
        wait_or_kill(pid, clock_type::now() + std::chrono::seconds(10));
        pid = -1;
    }
    if (control_fd >= 0) {
        ::close(control_fd);
        control_fd = -1;
    }
}

// Stops the service first and gives up the lock afterwards, so the next holder does not find the
// port in use by this one.
void fake_service::release_port() {
    stop();
    if (lock_fd >= 0) {
        ::close(lock_fd);
        lock_fd = -1;
    }
}

// Sends one line, its parts separated by tabs, and reads one line back or, with until_end, the
// lines before "end". A line that starts with "error" becomes an exception. Arguments must not
// contain tabs or line breaks.
std::vector<std::string> fake_service::command(const std::string& line, bool until_end) const {
    if (pid <= 0) throw std::runtime_error("the fake service is not running (command: " + line + ")");
    auto failed = [&](const std::string& what) {
        // Names the command without its arguments: "load" for a load with two paths. What the
        // service wrote to its error file follows.
        return std::runtime_error("fake service, " + line.substr(0, line.find('\t')) + ": " + what + " " +
                                  read_whole_file(dir + "/service.err"));
    };
    std::string text = line + "\n";
    for (size_t sent = 0; sent < text.size();) {
        // MSG_NOSIGNAL turns a service that has gone into an error here instead of a SIGPIPE that
        // would end the test program.
        ssize_t n = ::send(control_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw failed(system_error("cannot send the command"));
        sent += static_cast<size_t>(n);
    }
    // One deadline for the whole answer, however many lines it has.
    auto deadline = clock_type::now() + service_answer_limit;
    std::vector<std::string> answer;
    std::string said;
    while (read_line(control_fd, unread, said, deadline)) {
        // Log lines are JSON objects and start with "{", so they cannot be mistaken for "error" or
        // "end".
        if (said.rfind("error", 0) == 0) throw failed(said);
        if (!until_end) return {said};
        if (said == "end") return answer;
        answer.push_back(said);
    }
    throw failed("no answer (the service ended, or took more than 30 s)");
}

void fake_service::load(const std::string& account_json, const std::string& cert_dir) {
    // First, because it also makes the folder that the account is written to.
    start();
    std::string account_path = dir + "/account.json";
    // The account goes through a file, since it may hold line breaks and a command is a single
    // line.
    write_files(dir, {{"account.json", account_json}});
    command("load\t" + account_path + "\t" + cert_dir);
}

std::vector<logged_request> fake_service::requests() const {
    std::vector<logged_request> result;
    // A running service is asked; after a stop the log saved by stop() answers, so tests can look
    // at it in both cases.
    for (const std::string& line : running() ? command("log", true) : stopped_log)
        result.push_back(read_log_line(line));
    return result;
}

int fake_service::tls_connections() const {
    return running() ? std::stoi(command("connections").at(0)) : stopped_connections;
}

// Searches for the pattern anywhere in the path, so tests add ^ and $ to match all of it. The log
// is read before the deadline is checked, so even a limit of zero looks once.
bool fake_service::wait_for_request(const std::string& path_pattern, std::chrono::milliseconds limit) const {
    std::regex pattern(path_pattern);
    auto deadline = clock_type::now() + limit;
    for (;;) {
        for (const logged_request& request : requests())
            if (std::regex_search(request.path, pattern)) return true;
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

void fake_service::clear() {
    // The saved values go too, or a test that finds the service stopped would see the requests of
    // an earlier one.
    stopped_log.clear();
    stopped_connections = 0;
    if (running()) command("clear");
}

void fake_service::mark() { command("mark"); }

// Throws when the service is not running, as mark() does, which is why run_exporter() asks first.
void fake_service::rewind() { command("rewind"); }

// Made on first use, so that it does not depend on the order in which globals of other files are
// set up.
fake_service& shared_service() {
    static fake_service service;
    return service;
}

fake_service& load_service(const std::string& account_json) { return load_service(account_json, test_ca_dir()); }

fake_service& load_service(const std::string& account_json, const std::string& cert_dir) {
    fake_service& service = shared_service();
    service.load(account_json, cert_dir);
    return service;
}

// --- the environment of an end-to-end test program ---

namespace {

struct shared_service_environment : ::testing::Environment {
    void SetUp() override {
        // A failure here is fatal to the environment, and GoogleTest then runs no tests, rather
        // than failing each one for the same reason.
        try {
            test_ca_dir();
            shared_service().start();
        } catch (const std::exception& failure) {
            FAIL() << failure.what();
        }
    }
    // Before the program's static objects are destroyed, so a test program waiting for the port
    // can go on at once.
    void TearDown() override { shared_service().release_port(); }
};

// Folders made by a test are its scratch folders; no test sees the account or the slow answers
// of the one before.
struct test_start_listener : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        {
            temp_dirs& dirs = all_temp_dirs();
            std::lock_guard<std::mutex> hold(dirs.lock);
            // Clears the list only; the folders stay on disk until the program ends.
            dirs.this_test.clear();
        }
        try {
            shared_service().clear();
        } catch (const std::exception& failure) {
            // An exception must not leave a listener, so it is turned into a failure of the test
            // that is starting.
            ADD_FAILURE() << failure.what();
        }
    }
};

}  // namespace

void install_e2e_support() {
    ::testing::AddGlobalTestEnvironment(new shared_service_environment);
    ::testing::UnitTest::GetInstance()->listeners().Append(new test_start_listener);
}

// --- folders and files ---

std::string make_temp_dir() { return make_dir(true); }

// A name ending in "/" makes an empty folder; others make a file, with its parent folders as
// needed, and replace one that exists. Other files under root stay.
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
    // A root that does not exist gives an empty map, so a test can check that nothing was written
    // at all.
    if (!fs::is_directory(root, error)) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = fs::relative(it->path(), root).generic_string();
        // Asked before is_directory(), which would follow the link and report its target.
        if (it->is_symlink()) {
            tree[relative] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            tree[relative + "/"] = "";
        } else {
            // The marker's records are the exporter's own business (only its presence is promised).
            tree[relative] = it->path().filename() == ".folvane-export" ? "" : read_whole_file(it->path().string());
        }
    }
    return tree;
}

// --- certificates ---

void make_certificates(const std::string& dir) {
    child_setup setup;
    setup.argv = {"python3", FAKE_SERVICE_SCRIPT, "--make-ca", dir};
    for (char** entry = environ; *entry != nullptr; ++entry) setup.env.push_back(*entry);
    // The script's complaints appear in the test program's own standard error; by default they
    // would go to /dev/null.
    setup.err_fd = 2;
    int status = wait_for(start_child(setup));
    if (status != 0) throw std::runtime_error("fake_service.py --make-ca failed with status " + std::to_string(status));
}

std::string test_ca_dir() {
    static std::once_flag made;
    // Once per program, also when several threads ask. If it throws, the next call tries again.
    std::call_once(made, [] { make_certificates(TEST_CA_DIR); });
    return TEST_CA_DIR;
}

// --- small helpers ---

std::string repository_root() {
    // FAKE_SERVICE_SCRIPT is <repository>/tests/support/fake_service.py.
    return fs::path(FAKE_SERVICE_SCRIPT).parent_path().parent_path().parent_path().string();
}

// A path as the exporter is expected to print it: "/" in relative becomes the exporter's
// separator, while root stays as given. "out" and "s2/a" give "out/s2/a" where the separator is
// "/"; an empty root, or one that ends in a separator, gets none added.
std::string printed_path(const std::string& root, const std::string& relative) {
    std::string joined = relative;
    for (char& c : joined)
        if (c == '/') c = separator[0];
    bool ends_in_separator = !root.empty() && (root.back() == '/' || root.back() == separator[0]);
    return root.empty() || ends_in_separator ? root + joined : root + separator + joined;
}

std::string printed_absolute(const std::string& path) {
    // Works on the text alone, without following links: "/tmp/a/../b/" becomes "/tmp/b", and
    // "Z:\tmp\b" for the Windows exporter, since Wine shows the root folder as drive Z. The root
    // "/" keeps its slash.
    std::string normal = fs::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    if (!windows_exporter) return normal;
    for (char& c : normal)
        if (c == '/') c = '\\';
    return "Z:" + normal;
}

// "a\nb" and "a\nb\n" both give two lines: a final line break adds no empty one. An empty text
// gives no lines, and "\n" gives a single empty line.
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
    // Bytes past the end count as 0, so the last group can be shorter than three. For "a" the
    // number is 0x610000: its first two groups of six bits are 24 and 16, which gives "YQ", and
    // the missing bytes become "==".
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

// An account with one site, one manual and the given number of chapters and articles. More than
// ten articles in a chapter would repeat ids.
std::string chapters_account(int chapter_count, int article_count) {
    std::string chapters;
    for (int c = 0; c < chapter_count; ++c) {
        std::string articles;
        for (int a = 0; a < article_count; ++a) {
            // Chapter 2, article 3 gets 1000 + 20 + 3 = 1023. An article 10 of chapter 0 would get
            // 1010, which is article 0 of chapter 1.
            std::string id = std::to_string(1000 + c * 10 + a);
            articles += std::string(a ? "," : "") + R"({"id": )" + id + R"(, "title": "Article )" + id +
                        R"(", "html_body": "<p>)" + id + R"(</p>", "content_blocks": []})";
        }
        chapters += std::string(c ? "," : "") + R"({"id": )" + std::to_string(100 + c) + R"(, "title": "Chapter )" +
                    std::to_string(c) + R"(", "articles": [)" + articles + "]}";
    }
    return R"({"account": "acme", "user": "ardlow", "password": "trombacule",
      "sites": [{"id": 1, "title": "Big", "manuals": [{"id": 10, "title": "M", "chapters": [)" +
           chapters + "]}]}]}";
}

// articles_json is a list of objects without its brackets, files_json a whole object: both are
// pasted in unchanged and must be valid JSON there.
std::string one_chapter_account(const std::string& articles_json, const std::string& files_json) {
    return R"({"account": "acme", "user": "ardlow", "password": "trombacule",
      "sites": [{"id": 1, "title": "S", "manuals": [{"id": 10, "title": "M", "chapters": [
        {"id": 100, "title": "C", "articles": [)" +
           articles_json + R"(]}]}]}], "files": )" + files_json + "}";
}

// Pastes the member in front of the last "}". The comma before it means that the account needs at
// least one member already. value_json is finished JSON, so a string brings its own quotes, and a
// name that exists is added a second time, not replaced.
std::string with_member(const std::string& account_json, const std::string& name, const std::string& value_json) {
    size_t close = account_json.find_last_of('}');
    if (close == std::string::npos) throw std::invalid_argument("the account is not a JSON object");
    // Names in tests are plain ASCII without quotes or backslashes.
    return account_json.substr(0, close) + ", \"" + name + "\": " + value_json + account_json.substr(close);
}

// The bodies travel as base64, so a test can have answers that are no valid JSON or UTF-8 without
// breaking the account itself.
std::string with_raw_answers(const std::string& account_json, const std::vector<raw_answer>& answers) {
    std::string raw = "{";
    for (size_t i = 0; i < answers.size(); ++i) {
        if (i > 0) raw += ", ";
        // Endpoints in tests are plain ASCII without quotes or backslashes.
        raw += "\"" + answers[i].endpoint + "\": {\"status\": " + std::to_string(answers[i].status) +
               ", \"body_base64\": \"" + base64(answers[i].body) + "\"}";
    }
    raw += "}";
    return with_member(account_json, "raw", raw);
}

}  // namespace folvane::testing_support
