/*
 * Runs an frps child process from a generated configuration in a temporary folder. start() writes
 * that file and calls resume(), which launches the process, gives each output pipe a reader thread
 * and probes the control port until it answers. stop() kills the process and joins the readers,
 * after which resume() can launch it again from the same file. The process handle and the recent
 * output lines are shared between threads under one mutex.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/frpc_toml.hpp"
#include "frps_server.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tovra::demo {

std::string render_frps_toml(const FrpsSettings& s) {
    const std::string host = toml_escape(s.host);
    std::string out;
    out += "bindAddr = \"" + host + "\"\n";
    out += "bindPort = " + std::to_string(s.bind_port) + "\n";
    // Public ports of the tunnels open on loopback too: nothing of the demo faces the network.
    out += "proxyBindAddr = \"" + host + "\"\n";
    // One inclusive range: 20000 and 20010 give [ { start = 20000, end = 20010 } ].
    out += "allowPorts = [ { start = " + std::to_string(s.allow_first) +
           ", end = " + std::to_string(s.allow_last) + " } ]\n";
    if (s.vhost_http_port != 0)
        out += "vhostHTTPPort = " + std::to_string(s.vhost_http_port) + "\n";
    out += "log.to = \"console\"\n";
    out += "log.disablePrintColor = true\n";
    // Escaped because a quote or backslash in the token would otherwise break the TOML string.
    out += "auth.token = \"" + toml_escape(s.token) + "\"\n\n";
    // Leases are the platform's: frps asks it before accepting any new proxy.
    out += "[[httpPlugins]]\n";
    out += "name = \"tovra-leases\"\n";
    out += "addr = \"" + host + ":" + std::to_string(s.plugin_port) + "\"\n";
    out += "path = \"" + toml_escape(s.plugin_path) + "\"\n";
    out += "ops = [\"NewProxy\"]\n";
    return out;
}

namespace {

// Readiness probe: it connects and closes again without sending a byte. The host must be a numeric
// address, since AI_NUMERICHOST makes a name fail instead of being looked up.
bool accepts_connections(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    bool ok = false;
    for (addrinfo* ai = found; ai != nullptr && !ok; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return ok;
}

class PosixFrpsServer final : public FrpsServer {
  public:
    PosixFrpsServer(FrpsSettings settings, std::filesystem::path dir)
        : settings_(std::move(settings)), dir_(std::move(dir)) {}
    ~PosixFrpsServer() override {
        // The process has to be gone before its folder is removed. The error_code overload keeps a
        // failed removal from throwing out of the destructor.
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PosixFrpsServer(const PosixFrpsServer&) = delete;
    PosixFrpsServer& operator=(const PosixFrpsServer&) = delete;

    std::uint32_t pid() const override {
        std::lock_guard lock(mu_);
        return process_ ? process_->pid() : 0;
    }

    // The handle is moved out under the lock, but killing, waiting and joining happen without it:
    // the readers take mu_ in keep_line(), so joining them while holding it could deadlock. The
    // kill comes before the join because a reader runs until its pipe stops delivering data.
    void stop() override {
        std::optional<platform::Process> taken;
        {
            std::lock_guard lock(mu_);
            taken.swap(process_);
        }
        if (taken) {
            (void)taken->kill();
            (void)taken->wait();
        }
        for (auto& t : drains_)
            if (t.joinable()) t.join();
        drains_.clear();
    }

    // Returns success at once when a process is already held. Otherwise it blocks until frps
    // accepts a connection, ends, or 15 seconds pass; both failure paths go through stop(), so
    // pid() is 0 again and a later call can retry.
    Status resume() override {
        if (pid() != 0) return {};
        auto started = platform::start_process(
            {settings_.program, {"-c", (dir_ / "frps.toml").string()}, dir_});
        if (!started) return fail("cannot start frps: " + started.error());
        // frps's own log goes to our standard error, line by line, and its last lines are kept
        // to explain an early end.
        for (auto* pipe : {&started->stdout_pipe, &started->stderr_pipe}) {
            if (!*pipe) continue;
            // The reader thread takes ownership of the pipe, and drain() closes it at the end.
            // Reading starts before the wait below so that frps can't stall on a full pipe.
            drains_.emplace_back([this, p = std::move(**pipe)]() mutable { drain(p); });
            pipe->reset();
        }
        {
            std::lock_guard lock(mu_);
            process_.emplace(std::move(started->process));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts_connections(settings_.host, settings_.bind_port)) return {};
            std::optional<int> ended;
            {
                std::lock_guard lock(mu_);
                auto state = process_->try_wait();
                // Two layers: the outer one says whether the query worked, the inner one holds an
                // exit code once the process has ended. A failed query counts as still running,
                // and the deadline bounds that case.
                if (state && state->has_value()) ended = **state;
            }
            if (ended) {
                // Stopping first joins the readers, so last_words() sees the output up to its end.
                stop();
                return fail("frps ended with code " + std::to_string(*ended) + ": " + last_words());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
        return fail("frps did not accept connections on " + settings_.host + ":" +
                    std::to_string(settings_.bind_port) + ": " + last_words());
    }

  private:
    // Cuts the byte stream into lines, whatever the read sizes: "ab\ncd" keeps "ab" and holds "cd"
    // until its newline arrives. Text left without a newline when the pipe ends is kept as a last
    // line.
    void drain(platform::InputPipe& pipe) {
        std::string pending;
        char buf[4096];
        while (true) {
            auto r = pipe.read(buf, sizeof buf);
            if (r.status == platform::InputPipe::ReadStatus::Interrupted) continue;
            if (r.status != platform::InputPipe::ReadStatus::Data) break;
            pending.append(buf, r.size);
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                keep_line(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
        if (!pending.empty()) keep_line(pending);
        pipe.close();
    }

    // Called from both reader threads, so lines from the two pipes mix in order of arrival. A
    // sixth line pushes out the oldest.
    void keep_line(const std::string& line) {
        std::fprintf(stderr, "frps: %s\n", line.c_str());
        std::lock_guard lock(mu_);
        last_lines_.push_back(line);
        if (last_lines_.size() > 5) last_lines_.pop_front();
    }

    // Joins the kept lines, oldest first, as in "a | b". It locks mu_ itself, so the caller must
    // not hold it.
    std::string last_words() const {
        std::lock_guard lock(mu_);
        std::string out;
        for (const auto& l : last_lines_) out += (out.empty() ? "" : " | ") + l;
        return out.empty() ? "no output" : out;
    }

    FrpsSettings settings_;
    std::filesystem::path dir_;
    mutable std::mutex mu_;  // guards process_ and last_lines_
    // Empty while stopped; resume() fills it and stop() empties it.
    std::optional<platform::Process> process_;
    std::deque<std::string> last_lines_;
    std::vector<std::thread> drains_;  // touched only by the owner's thread
};

}  // namespace

Result<std::unique_ptr<FrpsServer>> FrpsServer::start(const FrpsSettings& settings) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(settings.program, ec))
        return fail("--frps-bin: " + settings.program.string() + " is not a file");
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "tovra-frps-XXXXXX").string();
    // mkdtemp replaces the six X's inside pattern itself, so the path is valid only after this
    // call. The folder it creates is accessible to its owner alone.
    if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot create a folder for frps.toml");
    const std::filesystem::path dir = pattern;
    // The file holds frps's token: written for the owner only.
    if (auto st = platform::write_file_atomic(dir / "frps.toml", render_frps_toml(settings)); !st) {
        std::filesystem::remove_all(dir, ec);
        return fail("frps.toml: " + st.error());
    }
    // From here the server object owns the folder: if resume() fails, the early return destroys
    // the object, which removes it. The write failure above has no such owner and cleans up by
    // hand.
    auto server = std::make_unique<PosixFrpsServer>(settings, dir);
    TOVRA_TRY(server->resume());
    return std::unique_ptr<FrpsServer>(std::move(server));
}

}  // namespace tovra::demo
