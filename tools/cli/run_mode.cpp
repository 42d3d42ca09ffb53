#include "run_mode.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/application.hpp"
#include "app/console/console.hpp"
#include "app/running_core.hpp"
#include "app/tunnel_control.hpp"
#include "base/text.hpp"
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
// Every line goes to a terminal or the journal: what frpc (or a tunnel's name in its lines) says
// is shown there, never obeyed as a control sequence. An entry of several lines (the engine's
// start line) stays several lines, each after the first indented, so none can pass for a line
// of its own.
void say(const std::string& entry) {
    std::string text;
    std::size_t start = 0;
    while (true) {
        const auto end = entry.find('\n', start);
        const std::string_view part =
            std::string_view(entry).substr(start, end == std::string::npos ? end : end - start);
        if (start > 0) text += part.starts_with("  ") ? "\n" : "\n  ";
        text += text::escape_controls(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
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

// Every event to both: the journal's plain lines and the console's window.
class BothEvents final : public EventSink {
  public:
    BothEvents(EventSink& first, EventSink& second) : first_(first), second_(second) {}
    void emit(std::string_view name, std::string payload_json) noexcept override {
        first_.emit(name, payload_json);
        second_.emit(name, std::move(payload_json));
    }

  private:
    EventSink& first_;
    EventSink& second_;
};

// "127.0.0.1:PORT": the console never listens beyond this machine.
std::optional<int> console_port(const std::string& address) {
    const std::string host = "127.0.0.1:";
    if (address.rfind(host, 0) != 0) return std::nullopt;
    const std::string digits = address.substr(host.size());
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int port = std::stoi(digits);
    if (port > 65535) return std::nullopt;
    return port;
}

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
    auto config = run_saved_tunnels({ctx.store, *ctx.engine, {}, {}}, /*restart=*/false);
    if (!config) {
        if (first) {
            say("[control] 启动失败: " + config.error());
            return StartOutcome::Failed;
        }
        // A reload that cannot be carried out (a half-edited file, say) keeps what runs.
        say("[control] 重新加载失败，保持当前的隧道: " + config.error());
        return StartOutcome::Kept;
    }
    // A hand edit reloaded reaches the open pages like any save.
    if (!first) ctx.store.announce(*config);
    for (const auto& p : config->proxies)
        if (p.enabled) return StartOutcome::Started;
    say("[control] 没有启用的隧道；修改配置后发送 SIGHUP 重新加载");
    return StartOutcome::NothingOn;
}

}  // namespace

int run_service(const std::optional<std::string>& console_address, bool serve_console) {
    std::optional<int> port;
    if (serve_console) port = 0;
    if (console_address) {
        port = console_port(*console_address);
        if (!port) {
            say("tovra-cli: 控制台地址必须是 127.0.0.1:端口（端口 0 为任选），而不是 " +
                *console_address);
            return 2;
        }
    }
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
        // Which program it is, when it says so: the user then knows what to stop or to open.
        if (auto running = find_running_core(*dir))
            say("tovra-cli: " + hold.error() + "：" + describe(*running));
        else
            say("tovra-cli: " + hold.error());
        return 1;
    }

    StderrEvents journal;
    Console console;
    BothEvents both(journal, console.events());
    ServiceHost host;
    Application app(port ? static_cast<EventSink&>(both) : journal, host);
    // Lost tunnels come back the moment the machine wakes or a network appears; the journal
    // says what cannot be watched here.
    const auto unwatched = app.watch_network();
    // The console's requests run on the application: it stops serving before the engine stops.
    auto finish = [&](int code) {
        console.stop();
        app.shutdown();
        return code;
    };
    say("[control] tovra-cli 服务模式，数据目录 " + platform::path_to_utf8(*dir).value_or(""));
    for (const auto& gap : unwatched) say("[control] " + gap);
    if (port) {
        auto page = find_page_dir();
        if (!page) {
            say("tovra-cli: " + page.error());
            return finish(1);
        }
        ConsoleSettings settings;
        settings.port = *port;
        settings.page_dir = *page;
        settings.os_type = "linux";
        settings.image_origins = {default_platform_origin()};
        if (auto started = console.start(app, settings); !started) {
            say("tovra-cli: " + started.error());
            return finish(1);
        }
        // The address carries a one-time ticket, never the secret; a reload prints a fresh one
        // for a window opened later.
        say("console: " + console.window_url());
    }
    RunningCore me;
    me.program = "tovra-cli --run";
    if (port) {
        me.port = console.port();
        me.secret = console.secret();
    }
    auto published = PublishedCore::publish(*dir, me);
    if (!published)
        say("[control] 无法公布控制台地址，桌面程序将无法连接到这个服务: " + published.error());
    // A start that fails ends the run with an error, so the service manager restarts it later;
    // with a console asked for by address the user mends the cause in its window, so the service
    // stays.
    const auto failed = [&](StartOutcome outcome) {
        return outcome == StartOutcome::Failed && !console_address;
    };
    if (failed(run_saved(app, true))) return finish(1);
    while (true) {
        if (signals.wait() == ServiceRequest::Stop) {
            say("[control] 收到停止请求");
            return finish(0);
        }
        say("[control] 重新加载配置");
        if (port) say("console: " + console.window_url());
        if (failed(run_saved(app, false))) return finish(1);
    }
}

}  // namespace tovra::cli
