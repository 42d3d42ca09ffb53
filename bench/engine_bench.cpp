// How fast frpc output becomes log and status events, and what one status payload costs alone.
//
//   BM_FloodThroughEngine  the stand-in floods N lines; each goes through an output reader,
//                          push_log (ring full after 500) and the serialisation of both events
//   BM_PushLogFullRing     the same without the process and reader: push_log on a full ring
//   BM_StatusPayload500    serialising one status payload that holds 500 lines (what a
//                          get_engine_status answer costs; no longer on the per-line path)
//   BM_LinePath/N          one line through an output reader, push_output and both events, per
//                          line, with the ring holding N lines: each iteration takes a fresh
//                          engine and times a block of 40 lines; below the ring's capacity it
//                          holds N - 40 before the block and N after it, at the capacity it is
//                          full before the block, so every line of the block drops the oldest
//   BM_FormatLogEvent      formatting the line's own log event alone, the floor of the above
//   BM_FormatLogEventViaJsonLibrary  the same through a JSON value
//
// bench/run.sh prints BM_LinePath as a ratio to BM_FormatLogEvent, at 50 and at 500 lines held.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/contract.hpp"
#include "config/client_config.hpp"
#include "frpc/engine.hpp"
#include "frpc/helpers.hpp"
#include "frpc/output_reader.hpp"

namespace {

using namespace tovra;
namespace fs = std::filesystem;

// Shaped like the stand-in's flood lines, so the payload measured alone is the one the flood
// serialises for every line.
std::string sample_line(int i) {
    return "2026-01-02 03:04:05.678 [D] [client/service.go:211] [4f1c2a] flood line " +
           std::to_string(10000 + i % 10000) + " of 20000";
}

class CountingSink final : public EventSink {
  public:
    void emit(std::string_view name, std::string payload) noexcept override {
        bytes.fetch_add(payload.size(), std::memory_order_relaxed);
        if (name != contract::kEventLog) return;
        std::lock_guard lock(mutex);
        ++lines;
        if (payload.find(kLastOutput) != std::string::npos) output_ended = true;
        if (payload.find(kLastError) != std::string::npos) error_ended = true;
        changed.notify_all();
    }
    // Waits until the last line frpc writes on each of its two pipes has been sent as a log
    // event: they are read side by side, so either may come first.
    bool wait_for_last_lines(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [this] { return output_ended && error_ended; });
    }
    long lines_sent() {
        std::lock_guard lock(mutex);
        return lines;
    }
    // frpc's last words when nothing listens on the server port, on its log and its standard
    // error.
    static constexpr std::string_view kLastOutput = "connect to server error";
    static constexpr std::string_view kLastError = "login to the server failed";
    std::atomic<std::size_t> bytes{0};

  private:
    std::mutex mutex;
    std::condition_variable changed;
    long lines = 0;
    bool output_ended = false;
    bool error_ended = false;
};

fs::path bench_data_dir() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("tovra-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        ::setenv("XDG_DATA_HOME", d.c_str(), 1);
        return d;
    }();
    return dir;
}

void BM_FloodThroughEngine(benchmark::State& state) {
    bench_data_dir();
    const long lines = state.range(0);
    ::setenv("TOVRA_STANDIN_FLOOD", std::to_string(lines).c_str(), 1);
    ClientConfig config = default_config();
    config.server_addr = "127.0.0.1";
    config.server_port = 1;  // nothing listens: the stand-in floods, is refused and exits
    config.web_port = testing::closed_port();  // never the usual one another frpc may hold
    ProxyRule p = default_proxy();
    p.name = "ssh";
    p.type = "tcp";
    p.remote_port = 6000;
    p.enabled = true;
    config.proxies = {p};
    EngineHooks hooks;
    hooks.find_executable = []() -> Result<fs::path> { return fs::path(TOVRA_STANDIN_PATH); };

    // Timed to the last lines frpc writes (its refusal), not to the exit the engine hears later,
    // and counted in the log events really sent: the flood, the engine's own lines and frpc's.
    long sent = 0;
    for (auto _ : state) {
        CountingSink sink;
        auto engine = std::make_shared<FrpcEngine>(sink, hooks);
        if (auto st = engine->start(config); !st) {
            state.SkipWithError(st.error().c_str());
            break;
        }
        const bool ended = sink.wait_for_last_lines(std::chrono::seconds(60));
        state.PauseTiming();
        // Stopped before the engine's retry starts the stand-in again.
        engine->stop();
        engine->close_events();
        const long lines_seen = sink.lines_sent();
        benchmark::DoNotOptimize(sink.bytes.load());
        state.ResumeTiming();
        if (!ended || lines_seen < lines) {
            state.SkipWithError((std::string(ended ? "fewer log events than lines written: "
                                                   : "frpc's last lines never came: ") +
                                 std::to_string(lines_seen) + " log events")
                                    .c_str());
            break;
        }
        sent += lines_seen;
    }
    state.SetItemsProcessed(sent);
    ::unsetenv("TOVRA_STANDIN_FLOOD");
}
BENCHMARK(BM_FloodThroughEngine)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PushLogFullRing(benchmark::State& state) {
    CountingSink sink;
    auto engine = std::make_shared<FrpcEngine>(sink);
    for (int i = 0; i < 500; ++i) engine->push_log(sample_line(i));
    int i = 0;
    for (auto _ : state) engine->push_log(sample_line(++i));
    state.SetItemsProcessed(state.iterations());
    engine->close_events();
}
BENCHMARK(BM_PushLogFullRing)->Unit(benchmark::kMicrosecond);

void BM_StatusPayload500(benchmark::State& state) {
    EngineStatus status;
    status.status = EngineState::Connected;
    status.pid = 4242;
    for (int i = 0; i < 500; ++i) status.logs.push_back(sample_line(i));
    status.frpc_path = "/opt/tovra/bin/frpc";
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = to_json_text(status);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusPayload500)->Unit(benchmark::kMicrosecond);

// A block of output as frpc writes it, read through an output reader in 8 KiB chunks.
void BM_LinePath(benchmark::State& state) {
    // The fresh engine writes its status text once, at its first line; the lines held before
    // the block take that, so the block measures the steady path.
    constexpr int kBlock = 40;
    const int held = static_cast<int>(state.range(0));
    std::string block;
    for (int i = 0; i < kBlock; ++i) block += sample_line(i) + "\n";
    const bool evicts = held >= static_cast<int>(FrpcEngine::kLogCapacity);
    const int before = evicts ? held : held - kBlock;
    CountingSink sink;
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = std::make_shared<FrpcEngine>(sink);
        for (int i = 0; i < before; ++i) engine->push_log(sample_line(i));
        state.ResumeTiming();
        std::size_t at = 0;
        read_output_lines(
            [&](char* buffer, std::size_t size) -> platform::InputPipe::ReadResult {
                if (at >= block.size()) return {platform::InputPipe::ReadStatus::EndOfStream, 0};
                const std::size_t n = std::min(size, block.size() - at);
                std::memcpy(buffer, block.data() + at, n);
                at += n;
                return {platform::InputPipe::ReadStatus::Data, n};
            },
            [&engine](std::string line) { engine->push_output(std::move(line)); });
        state.PauseTiming();
        if (engine->snapshot().logs.size() != static_cast<std::size_t>(held))
            state.SkipWithError("the ring does not hold what the name says");
        engine->close_events();
        engine.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_LinePath)
    ->Arg(50)
    ->Arg(static_cast<int>(FrpcEngine::kLogCapacity))
    ->Unit(benchmark::kMicrosecond);

void BM_FormatLogEvent(benchmark::State& state) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) lines.push_back(sample_line(i));
    for (auto _ : state) {
        for (const auto& line : lines) {
            std::string payload = json_string_text(line);
            benchmark::DoNotOptimize(payload);
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FormatLogEvent)->Unit(benchmark::kMicrosecond);

// The same through a JSON value, as the library would write it: the figure that keeps the
// hand-written escaper.
void BM_FormatLogEventViaJsonLibrary(benchmark::State& state) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) lines.push_back(sample_line(i));
    for (auto _ : state) {
        for (const auto& line : lines) {
            std::string payload = dump_compact(json(line));
            benchmark::DoNotOptimize(payload);
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FormatLogEventViaJsonLibrary)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
