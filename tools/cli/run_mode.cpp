#include "run_mode.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/application.hpp"
#include "app/tunnel_control.hpp"
#include "config/store.hpp"
#include "frpc/engine.hpp"
#include "platform/data_lock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "service_signals.hpp"

namespace tovra::cli {

namespace {

std::mutex err_mutex;

// One message per line on standard error; the journal stamps and stores each line.
void say(const std::string& text) {
    std::lock_guard lock(err_mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Turns the engine's events into plain lines: every log line as frpc wrote it, and a
// "[state] ..." line when the connection state changes.
class StderrEvents final : public EventSink {
  public:
    void emit(std::string_view name, std::string payload_json) noexcept override {
        try {
            auto payload = json::parse(payload_json, nullptr, false);
            if (payload.is_discarded()) return;
            if (name == tovra::contract::kEventLog) {
                if (payload.is_string()) say(payload.get<std::string>());
                if (payload.is_array())  // a batch of lines
                    for (const auto& line : payload)
                        if (line.is_string()) say(line.get<std::string>());
            } else if (name == tovra::contract::kEventStatus && payload.is_object()) {
                report_state(payload);
            }
        } catch (...) {
        }
    }

  private:
    void report_state(const json& status) {
        if (!status.contains("status") || !status["status"].is_string()) return;
        const auto state = status["status"].get<std::string>();
        {
            std::lock_guard lock(mutex_);
            if (state == last_) return;
            last_ = state;
        }
        std::string line = "[state] " + state;
        if (state == "abnormal" && status.contains("lastError") && status["lastError"].is_string())
            line += ": " + status["lastError"].get<std::string>();
        say(line);
    }

    std::mutex mutex_;
    std::string last_ = "stopped";
};

class ServiceHost final : public HostServices {
  public:
    Status open_path(const std::string& target) override {
        return fail("服务模式下没有桌面，无法打开 " + target);
    }
    void request_exit(int) override {}  // the service ends only on its own stop request
};

enum class StartOutcome { Started, NothingOn, Kept, Failed };

// Brings frpc to the saved configuration with the core's own use case: the first time a start,
// after a reload request a reload of the tunnel list when only that changed, else a restart.
StartOutcome run_saved(Application& app, bool first) {
    CommandContext& ctx = app.context();
    auto config = run_saved_tunnels({ctx.store, *ctx.engine, {}}, /*restart=*/false);
    if (!config) {
        if (first) {
            say("[control] 启动失败: " + config.error());
            return StartOutcome::Failed;
        }
        // A reload that cannot be carried out (a half-edited file, say) keeps what runs.
        say("[control] 重新加载失败，保持当前的隧道: " + config.error());
        return StartOutcome::Kept;
    }
    for (const auto& p : config->proxies)
        if (p.enabled) return StartOutcome::Started;
    say("[control] 没有启用的隧道；修改配置后发送 SIGHUP 重新加载");
    return StartOutcome::NothingOn;
}

}  // namespace

int run_service() {
    ServiceSignals signals;  // before the engine starts any thread

    auto dir = resolve_data_dir();
    if (!dir) {
        say("tovra-cli: " + dir.error());
        return 1;
    }
    if (auto st = platform::create_directories(*dir); !st) {
        say("tovra-cli: " + st.error());
        return 1;
    }
    // Held for the whole run, also while no tunnel is on, so the desktop app cannot start a
    // second frpc over this folder behind the service's back.
    auto hold = platform::claim_data_dir(*dir);
    if (!hold) {
        say("tovra-cli: " + hold.error());
        return 1;
    }

    StderrEvents events;
    ServiceHost host;
    Application app(events, host);
    say("[control] tovra-cli 服务模式，数据目录 " + platform::path_to_utf8(*dir).value_or(""));
    // A start that fails ends the run with an error, so the service manager restarts it later.
    if (run_saved(app, true) == StartOutcome::Failed) {
        app.shutdown();
        return 1;
    }
    while (true) {
        if (signals.wait() == ServiceRequest::Stop) {
            say("[control] 收到停止请求");
            app.shutdown();
            return 0;
        }
        say("[control] 重新加载配置");
        if (run_saved(app, false) == StartOutcome::Failed) {
            app.shutdown();
            return 1;
        }
    }
}

}  // namespace tovra::cli
