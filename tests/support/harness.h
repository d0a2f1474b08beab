#pragma once
// End-to-end test support: the local HTTPS fake service, runs of the test build of the exporter,
// and scratch folders.
#include <map>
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

// One request as the fake service received it.
struct logged_request {
    std::string host;                          // the Host header
    std::string path;                          // raw path with query
    std::optional<std::string> authorization;  // the Authorization header, if any
    int connection = 0;                        // number of the TLS connection that carried it
};

// Runs tests/support/fake_service.py on 127.0.0.1:<test_port> for the lifetime of the object.
// The account JSON follows the fake's compact format (see the script). Throws std::runtime_error
// when the service does not come up.
struct fake_service {
    explicit fake_service(const std::string& account_json);
    // Serves with the certificate in cert_dir (made by --make-ca) instead of the test CA's.
    fake_service(const std::string& account_json, const std::string& cert_dir);
    ~fake_service();
    fake_service(const fake_service&) = delete;
    fake_service& operator=(const fake_service&) = delete;

    std::vector<logged_request> requests() const;
    int tls_connections() const;
    // Stops the service early (the log stays readable); the destructor does it otherwise.
    void stop();
    void release_port();

    std::string dir;
    std::string log_path;
    std::string connections_path;
    int pid = -1;
    int stdout_fd = -1;
    int lock_fd = -1;  // holds the port against fake services of other test programs
};

struct run_result {
    int status;  // exit status; 128 + signal number when killed by a signal
    std::string out;
};

// Runs the test build of the exporter with the given arguments, HOME=home and LC_ALL=C.UTF-8 and
// nothing else in its environment; captures standard output.
run_result run_exporter(const std::vector<std::string>& args, const std::string& home);

// A fresh empty folder, removed when the test program ends.
std::string make_temp_dir();

// Writes each file (relative path -> bytes) below root, creating parents. A path ending in "/"
// makes an empty folder.
void write_files(const std::string& root, const std::map<std::string, std::string>& files);

// Every entry below root: relative path -> bytes for files, relative path + "/" -> "" for folders,
// relative path -> "-> " + target for symbolic links. Empty when root does not exist.
std::map<std::string, std::string> read_tree(const std::string& root);

// Makes a CA and server certificate (--make-ca) in dir; the test CA itself is made on first use.
void make_certificates(const std::string& dir);

// The test CA folder, made when missing.
std::string test_ca_dir();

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

}  // namespace folvane::testing_support
