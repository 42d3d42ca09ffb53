// Tunnel names that look like frp's template syntax or shell text, run by the real frpc against
// a real frps: frp renders its configuration as a Go template before reading it, so any such name
// that reached it unescaped could read the per-run admin password into both logs, make frpc refuse
// the whole file, or print text that rewrites it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <sstream>

#include "config/frpc_toml.hpp"
#include "config/store.hpp"
#include "frpc/engine.hpp"
#include "frpc/helpers.hpp"
#include "frpc/real_frp.hpp"
#include "probes/sources.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using testing::environ_value;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_text;
using testing::wait_until;

std::set<std::string> files_under(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        names.insert(fs::relative(entry.path(), dir).string());
    return names;
}

// A child process that gives itself the name and listens on a loopback port, as any local
// program could, so that the port list offers its name for a tunnel.
class NamedListener {
  public:
    explicit NamedListener(const char* name) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_NAME, name);
            const testing::LoopbackListener listener;
            const std::uint16_t port = listener.port();
            (void)!::write(ready[1], &port, sizeof port);
            while (true) ::pause();
        }
        ::close(ready[1]);
        if (::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(ready[0]);
    }
    ~NamedListener() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    NamedListener(const NamedListener&) = delete;
    NamedListener& operator=(const NamedListener&) = delete;
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    std::uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

class LiteralNames : public testing::RealFrpEngineTest<> {
  protected:
    bool all_running() const {
        const auto tunnels = engine_->tunnels();
        if (tunnels.size() != config_.proxies.size()) return false;
        for (const auto& t : tunnels)
            if (t.state != TunnelState::Running) return false;
        return true;
    }
};

TEST_F(LiteralNames, TemplateAndShellTextRunsAsTheNameItIs) {
    // The process picker offers a local program's own name as the new tunnel's name.
    NamedListener program("{{.Envs}}");
    ASSERT_NE(program.port(), 0);
    auto ports = probes::collect_listening_ports();
    ASSERT_TRUE(ports) << ports.error();
    std::string offered;
    for (const auto& p : *ports)
        if (p.pid == program.pid() && p.port == program.port()) offered = p.process;
    ASSERT_EQ(offered, "{{.Envs}}");

    const std::vector<std::string> names = {
        "web",      "{{ .Envs.TOVRA_FRPC_ADMIN_PASSWORD }}",
        "stray {{", "{{printf `%c` 34}}",
        "$(id>x)",  "quote \" back\\slash }}",
        offered,
    };
    for (const auto& name : names) config_.proxies.push_back(tunnel(name, testing::closed_port()));
    config_.proxies.back().local_port = program.port();

    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return all_running(); }, std::chrono::seconds(30)))
        << "frpc log:\n"
        << [&] {
               std::string all;
               for (const auto& line : engine_->snapshot().logs) all += line + "\n";
               for (const auto& t : engine_->tunnels())
                   all += t.name + " state " + std::to_string(static_cast<int>(t.state)) + " " +
                          t.error + "\n";
               return all;
           }();

    // frpc runs exactly the tunnels asked for, under their literal names.
    std::vector<std::string> running;
    for (const auto& t : engine_->tunnels()) running.push_back(t.name);
    EXPECT_EQ(running, names);
    const std::string frps_log = read_text(frps_log_file());
    for (const auto& name : names) EXPECT_THAT(frps_log, HasSubstr("[" + name + "]"));

    // Traffic flows through the one whose name asks for the password.
    int fd = testing::connect_loopback(config_.proxies[1].remote_port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testing::echo_through(fd, "ping"), "ping");
    ::close(fd);

    // The password stays in frpc's environment: not in either log, not in any file.
    const std::string password = environ_value(*engine_->snapshot().pid, kAdminPasswordEnv);
    ASSERT_EQ(password.size(), 32u);
    for (const auto& line : engine_->snapshot().logs) EXPECT_THAT(line, Not(HasSubstr(password)));
    EXPECT_THAT(frps_log, Not(HasSubstr(password)));
    EXPECT_THAT(read_text(data_dir() / "frpc.toml"), Not(HasSubstr(password)));

    // Nothing ran the shell text: frpc's working folder holds only what TOVRA writes there.
    for (const auto& file : files_under(data_dir()))
        EXPECT_TRUE(file == "frpc.toml" || file == kConfigFileName ||
                    file == std::string(kConfigFileName) + ".bak" || file == "tovra.lock")
            << "unexpected file " << file;
}

}  // namespace
}  // namespace tovra
