// tovra-cli: the core's command table as a headless JSON-lines host.
//   stdin:  {"cmd": "<command>", "args": {...}}            one request per line
//   stdout: {"ok": <value>} or {"err": "<text>"[, "cause": "<code>"]}   one answer per request,
//                                                          in order
//           {"event": "<name>", "payload": <payload>}      whenever an event is emitted
// End of input stops a running frpc and ends the host; an exit request ends it with its code.
// Requests run on the command lanes every host shares (app/command_executor.hpp): one at a time in
// order, except that a stop request (or the cancel of an update download) takes effect at once,
// even while a platform call is still waiting, and the platform reads and an update download run
// beside the others; every answer still follows the earlier answers.
// `tovra-cli --run` is the headless service instead (run_mode.hpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/application.hpp"
#include "app/command_executor.hpp"
#include "app/event_batch.hpp"
#include "base/identity.hpp"
#include "frpc/engine.hpp"
#include "frpc_choice.hpp"
#include "platform/files.hpp"
#include "run_mode.hpp"

namespace {

std::mutex out_mutex;

void write_line(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Events are written in batches by their own thread, so a flood of frpc output costs one write
// per batch, a slow reader of stdout drops lines beyond the log window instead of letting them
// pile up, and an answer never queues behind more than the one batch being written.
class StdoutEvents {
  public:
    static constexpr auto kBatchInterval = std::chrono::milliseconds(50);

    StdoutEvents() : writer_([this] { write_batches(); }) {}
    ~StdoutEvents() {
        finish();
        writer_.join();
    }
    StdoutEvents(const StdoutEvents&) = delete;
    StdoutEvents& operator=(const StdoutEvents&) = delete;

    tovra::EventSink& sink() { return batcher_; }

    // Writes what is waiting now, on the caller's thread (before the host ends).
    void write_waiting() {
        const std::string text = format(batcher_.take());
        std::lock_guard lock(out_mutex);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    // Lets the writer write what is still waiting and end.
    void finish() {
        closing_.store(true);
        batcher_.close();
    }

  private:
    static std::string format(const std::vector<tovra::EventBatcher::Event>& events) {
        std::string text;
        for (const auto& e : events) {
            text += "{\"event\":";
            text += tovra::json_string_text(e.name);
            text += ",\"payload\":";
            text += e.payload_json;
            text += "}\n";
        }
        return text;
    }

    void write_batches() {
        while (true) {
            if (!batcher_.wait(std::chrono::hours(1))) {
                if (closing_.load()) return;
                continue;
            }
            if (!closing_.load()) batcher_.settle(kBatchInterval, kBatchInterval);  // it fills
            write_waiting();
        }
    }

    tovra::EventBatcher batcher_;
    std::atomic<bool> closing_{false};
    std::thread writer_;
};

StdoutEvents* stdout_events = nullptr;

class CliHostServices final : public tovra::HostServices {
  public:
    tovra::Status open_path(const std::string& target) override {
        return tovra::platform::open_with_default_handler(target);
    }
    void request_exit(int code) override {
        if (stdout_events != nullptr) stdout_events->write_waiting();
        {
            std::lock_guard lock(out_mutex);
            std::fflush(stdout);
        }
        std::_Exit(code);
    }
};

// Answers leave in request order even when a later request (a stop) finishes first.
class OrderedAnswers {
  public:
    using Slot = std::shared_ptr<std::optional<std::string>>;
    Slot reserve() {
        std::lock_guard lock(mutex_);
        slots_.push_back(std::make_shared<std::optional<std::string>>());
        return slots_.back();
    }
    void fill(const Slot& slot, const tovra::Answer& answer) {
        std::lock_guard lock(mutex_);
        *slot = tovra::answer_line(answer);
        while (!slots_.empty() && slots_.front()->has_value()) {
            write_line(**slots_.front());
            slots_.pop_front();
        }
        if (slots_.empty()) drained_.notify_all();
    }
    void wait_drained() {
        std::unique_lock lock(mutex_);
        drained_.wait(lock, [this] { return slots_.empty(); });
    }

  private:
    std::mutex mutex_;
    std::condition_variable drained_;
    std::deque<Slot> slots_;
};

// The diagnosis of the stored configuration, as text on standard output; exit code 1 when a check
// failed, so a script can act on it. No event is written: the output is the report alone.
int diagnose() {
    tovra::NullEventSink events;
    CliHostServices host;
    tovra::Application app(events, host);
    const tovra::Answer answer = app.run("run_diagnosis", tovra::json::object());
    const auto value = tovra::json::parse(answer.json, nullptr, false);
    app.shutdown();
    if (!answer.ok || !value.is_object()) {
        const std::string why = value.is_string() ? value.get<std::string>() : answer.json;
        std::fprintf(stderr, "%s\n", why.c_str());
        return 2;
    }
    const std::string text = value.value("text", "");
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return value.value("failed", true) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Lines are LF-terminated UTF-8 bytes on every OS.
    tovra::platform::use_binary_stdio();
    if (argc > 1) {
        const std::string option = argv[1];
        if (option == "--run" && argc == 2) return tovra::cli::run_service({}, true);
        if (option == "--run" && argc == 3 && std::string(argv[2]) == "--no-console")
            return tovra::cli::run_service({}, false);
        if (option == "--run" && argc == 4 && std::string(argv[2]) == "--console")
            return tovra::cli::run_service(argv[3], true);
        if (option == "--diagnose" && argc == 2) return diagnose();
        if (option == "--frpc" && argc == 3) return tovra::cli::choose_frpc_program(argv[2]);
        if (option == "--version" && argc == 2) {
            std::printf("tovra-cli %s\n", std::string(tovra::identity::kVersion).c_str());
            return 0;
        }
        std::fprintf(
            stderr,
            "用法: tovra-cli          从标准输入逐行读取 JSON 命令\n"
            "      tovra-cli --run    服务模式：启动已启用的隧道，SIGHUP 重新加载，"
            "SIGTERM 停止\n"
            "                         并在任选的本机端口上提供完整窗口，桌面程序可连接到它\n"
            "      tovra-cli --run --console 127.0.0.1:端口\n"
            "                         同上，在指定的本机端口上（端口 0 为任选），并输出窗口地址\n"
            "      tovra-cli --run --no-console\n"
            "                         服务模式，不提供窗口\n"
            "      tovra-cli --diagnose\n"
            "                         逐项检查隧道所需的一切，打印报告（不含令牌）；"
            "有失败项时退出码为 1\n"
            "      tovra-cli --frpc 路径\n"
            "                         以后启动所用的 frpc 程序（先检查其版本）；"
            "路径为空则用自带的\n"
            "      tovra-cli --version\n");
        return option == "--help" && argc == 2 ? 0 : 2;
    }
    std::ios::sync_with_stdio(false);
    StdoutEvents events;
    stdout_events = &events;
    CliHostServices host;
    tovra::Application app(events.sink(), host);
    // Lost tunnels come back the moment the machine wakes or a network appears.
    (void)app.watch_network();
    OrderedAnswers answers;

    {
        // The desktop's lanes: a stop is obeyed while a platform call is in flight.
        tovra::CommandExecutor executor([&app](const std::string& name, const std::string& args) {
            return app.run_text(name, args);
        });
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            auto slot = answers.reserve();
            auto parsed = tovra::parse_json_noting_repeats(line);
            if (!parsed) {
                answers.fill(slot, tovra::error_answer("请求不是合法的 JSON: " + parsed.error()));
                continue;
            }
            tovra::json* request = &parsed->value;
            if (const auto& repeated = parsed->repeated) {
                // A key repeated inside the arguments is that argument's error; anywhere else the
                // line is no valid request.
                if (request->is_object() && request->contains("cmd") &&
                    (*request)["cmd"].is_string() && !repeated->path.empty() &&
                    repeated->path.front() == "args") {
                    tovra::RepeatedKey in_args{{repeated->path.begin() + 1, repeated->path.end()},
                                               repeated->key};
                    answers.fill(slot, app.table().argument_repeated(
                                           (*request)["cmd"].get<std::string>(), in_args));
                } else {
                    answers.fill(slot, tovra::error_answer("请求不是合法的 JSON: " +
                                                           tovra::repeated_key_message(*repeated)));
                }
                continue;
            }
            if (!request->is_object() || !request->contains("cmd") ||
                !(*request)["cmd"].is_string()) {
                answers.fill(slot, tovra::error_answer("请求必须是带有字符串 cmd 的 JSON 对象"));
                continue;
            }
            std::string cmd = (*request)["cmd"].get<std::string>();
            std::string args = "{}";
            if (auto it = request->find("args"); it != request->end())
                args = tovra::dump_compact(*it);
            executor.submit(std::move(cmd), std::move(args),
                            [&answers, slot](tovra::Answer answer) { answers.fill(slot, answer); });
        }
        // End of input: what was asked is still answered, then frpc is stopped.
        answers.wait_drained();
    }
    app.shutdown();
    events.finish();
    return 0;
}
