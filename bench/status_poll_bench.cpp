// What the status polling costs at idle: the engine runs the real frpc against a real loopback
// frps with two idle tunnels, and the CPU time of this process (the poller's requests, the JSON,
// the events) and of frpc (answering them) is read over a quiet stretch, first with a window open
// (a poll every second), then with none (the poll backs off while nothing changes).
// Prints "name value" lines, shares of one core in %.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/store.hpp"
#include "frpc/engine.hpp"
#include "frpc/real_frp.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono;
using namespace tovra;

double self_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double process_cpu_seconds(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    const int span = argc > 1 ? std::atoi(argv[1]) : 20;
    if (!tovra::testing::have_real_frp()) {
        std::fprintf(stderr, "status_poll_bench: the real frpc/frps are not in '%s'\n",
                     tovra::testing::frp_bin_dir().string().c_str());
        return 2;
    }
    tovra::testing::TempDir data;
    tovra::testing::TempDir work;
    tovra::testing::ScopedEnv xdg("TOVRA_DATA_HOME", data.path().string());
    tovra::testing::RealFrps frps(work.path() / "frps", "bench");
    if (!frps.start()) return 1;

    ClientConfig config = default_config();
    config.server_addr = "127.0.0.1";
    config.server_port = frps.port();
    config.token = "bench";
    config.web_port = tovra::testing::closed_port();
    for (const char* name : {"web", "ssh"}) {
        ProxyRule p = default_proxy();
        p.name = name;
        p.local_port = 9;
        p.remote_port = tovra::testing::closed_port();
        p.enabled = true;
        config.proxies.push_back(p);
    }
    NullEventSink sink;
    EngineHooks hooks;
    hooks.find_executable = [] {
        return Result<std::filesystem::path>(tovra::testing::frp_bin_dir() / "frpc");
    };
    auto engine = std::make_shared<FrpcEngine>(sink, std::move(hooks));
    if (auto st = engine->start(config); !st) {
        std::fprintf(stderr, "start failed: %s\n", st.error().c_str());
        return 1;
    }
    const bool up = tovra::testing::wait_until([&] {
        auto t = engine->tunnels();
        return t.size() == 2 && t[0].state == TunnelState::Running &&
               t[1].state == TunnelState::Running;
    });
    if (!up) return 1;
    std::this_thread::sleep_for(seconds(2));  // let start-up work settle

    const std::uint32_t pid = *engine->snapshot().pid;
    auto measure = [&](const char* name) {
        const double self0 = self_cpu_seconds();
        const double frpc0 = process_cpu_seconds(pid);
        const auto t0 = steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(span));
        const double wall = duration<double>(steady_clock::now() - t0).count();
        const double self = (self_cpu_seconds() - self0) / wall * 100.0;
        const double frpc = (process_cpu_seconds(pid) - frpc0) / wall * 100.0;
        std::printf("poll_%s_engine_cpu_pct %.3f\n", name, self);
        std::printf("poll_%s_frpc_cpu_pct %.3f\n", name, frpc);
        std::printf("poll_%s_total_cpu_pct %.3f\n", name, self + frpc);
        std::fflush(stdout);
    };
    engine->set_watched(true);
    measure("window_open");
    engine->set_watched(false);
    // The back-off reaches its longest wait after a few quiet polls.
    std::this_thread::sleep_for(std::chrono::seconds(16));
    measure("window_closed");
    engine->stop();
    engine->close_events();
    return 0;
}
