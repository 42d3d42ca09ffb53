#pragma once
// A stand-in management platform on loopback: port leases from a range (kept in a state folder
// across restarts, or in memory only), announcements and releases from a JSON file, installers from
// a folder, X-API-Token checked, and either a real frps that asks the platform before accepting a
// tunnel's port, or a TCP port that accepts frpc's connection in place of frps. The program and the
// C++ tests run the same code.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tovra::demo {

struct Options {
    // An IP literal on loopback (127.0.0.0/8 or ::1); anything else is refused.
    std::string host = "127.0.0.1";
    // 0: any free port (the tests' choice).
    std::uint16_t port = 18620;
    // Where frpc logs in; 0: no such port.
    std::uint16_t frps_port = 7000;
    // {"announcements": [...], "releases": [...]} in the platform's own record layout; empty
    // path: none of either.
    std::filesystem::path data_file;
    // Installers, found as <files>/<file_name of the release>.
    std::filesystem::path files_dir;
    // Where the leases and the number of the next lease id are kept, so a restart neither forgets
    // a lease nor hands out an id again; empty: in memory only.
    std::filesystem::path state_dir;
    std::string token;
    std::uint16_t lease_first = 30000;
    std::uint16_t lease_last = 30099;
    // A real frps to run on frps_port instead of the login-accepting listener; empty: none.
    std::filesystem::path frps_bin;
    // frps's auth.token (what a client's frpc token must match); empty by default, like a new
    // client's token.
    std::string frps_token;
    // frps's HTTP virtual-host port (0: none); only with a real frps.
    std::uint16_t vhost_http_port = 0;
};

// Defaults of the program: the build's API token and the port of the default API base.
Options default_options();

// Reads the program's arguments (without the program name). The error text explains the misuse.
Result<Options> parse_arguments(const std::vector<std::string>& args);

// True for 127.0.0.0/8 and ::1 written as IP literals.
bool is_loopback_literal(std::string_view host);

// One request as the platform saw it, for tests that check what the client sent.
struct SeenRequest {
    std::string method;
    std::string target;  // path and query as sent
    bool has_token = false;
    std::string token;
    std::string content_type;
    bool has_user_agent = false;
    std::string body;
};

struct Lease {
    std::string id;
    std::uint16_t port = 0;
    std::string client_id;
    std::string proxy_name;
    std::string protocol;
    bool bound = false;
};

class Platform {
  public:
    // Binds both ports and starts serving; fails with a readable text (bad data file or state
    // file, port taken, non-loopback host).
    static Result<std::unique_ptr<Platform>> start(const Options& options);
    virtual ~Platform() = default;

    virtual std::uint16_t port() const = 0;
    virtual std::uint16_t frps_port() const = 0;
    // "http://<host>:<port>", the API base a client uses.
    virtual std::string base_url() const = 0;
    virtual std::vector<SeenRequest> requests() const = 0;
    virtual std::vector<Lease> leases() const = 0;
    // The real frps: its process id (0 while stopped or when none runs), stopping it as a lost
    // server would, and starting it again with the same configuration.
    virtual std::uint32_t frps_pid() const = 0;
    virtual void stop_frps() = 0;
    virtual Status resume_frps() = 0;
    virtual void stop() = 0;
};

}  // namespace tovra::demo
