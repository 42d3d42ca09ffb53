// What the engine costs while many tunnels are connected: the real frpc against a real loopback
// frps carries N tunnels (default 1,000 and 5,000), a window is open (so frpc's admin API is asked
// every second and every change is published), and the CPU time of this process and of frpc is
// read over a quiet stretch once all tunnels run. Also prints how long the start took to the last
// tunnel running. Prints "name value" lines, shares of one core in %.
//   bench_many_tunnels [seconds] [count...]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

int run(int count, int span) {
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
    for (int i = 0; i < count; ++i) {
        ProxyRule p = default_proxy();
        p.name = "bench" + std::to_string(i);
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
    engine->set_watched(true);
    const auto began = steady_clock::now();
    if (auto st = engine->start(config); !st) {
        std::fprintf(stderr, "start failed: %s\n", st.error().c_str());
        return 1;
    }
    const bool up = tovra::testing::wait_until(
        [&] { return engine->snapshot().summary.state == "running"; }, minutes(5));
    if (!up) {
        std::fprintf(stderr, "not all %d tunnels ran: %s\n", count,
                     engine->snapshot().summary.text.c_str());
        return 1;
    }
    const double start_ms = duration<double, std::milli>(steady_clock::now() - began).count();
    std::this_thread::sleep_for(seconds(3));  // let start-up work settle

    const std::uint32_t pid = *engine->snapshot().pid;
    const double self0 = self_cpu_seconds();
    const double frpc0 = process_cpu_seconds(pid);
    const auto t0 = steady_clock::now();
    std::this_thread::sleep_for(seconds(span));
    const double wall = duration<double>(steady_clock::now() - t0).count();
    std::printf("tunnels_%d_start_to_running_ms %.0f\n", count, start_ms);
    std::printf("tunnels_%d_engine_cpu_pct %.2f\n", count,
                (self_cpu_seconds() - self0) / wall * 100.0);
    std::printf("tunnels_%d_frpc_cpu_pct %.2f\n", count,
                (process_cpu_seconds(pid) - frpc0) / wall * 100.0);
    std::fflush(stdout);
    engine->stop();
    engine->close_events();
    return 0;
}

int main(int argc, char** argv) {
    const int span = argc > 1 ? std::atoi(argv[1]) : 20;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1000, 5000};
    if (!tovra::testing::have_real_frp()) {
        std::fprintf(stderr, "bench_many_tunnels: the real frpc/frps are not in '%s'\n",
                     tovra::testing::frp_bin_dir().string().c_str());
        return 2;
    }
    for (int count : counts)
        if (int rc = run(count, span); rc != 0) return rc;
    return 0;
}
