// tovra-cli: the core's command table as a headless JSON-lines host.
//   stdin:  {"cmd": "<command>", "args": {...}}            one request per line
//   stdout: {"ok": <value>} or {"err": "<text>"}          one answer per request, in order
//           {"event": "<name>", "payload": <payload>}      whenever an event is emitted
// End of input stops a running frpc and ends the host; an exit request ends it with its code.
// `tovra-cli --run` is the headless service instead (run_mode.hpp).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "app/application.hpp"
#include "base/identity.hpp"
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

class StdoutEvents final : public tovra::EventSink {
public:
    void emit(std::string_view name, std::string payload_json) noexcept override {
        try {
            write_line("{\"event\":" + tovra::dump_compact(tovra::json(std::string(name))) +
                       ",\"payload\":" + payload_json + "}");
        } catch (...) {
        }
    }
};

class CliHostServices final : public tovra::HostServices {
public:
    tovra::Status open_path(const std::string& target) override {
        return tovra::platform::open_with_default_handler(target);
    }
    void request_exit(int code) override {
        {
            std::lock_guard lock(out_mutex);
            std::fflush(stdout);
        }
        std::_Exit(code);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Lines are LF-terminated UTF-8 bytes on every OS.
    tovra::platform::use_binary_stdio();
    if (argc > 1) {
        const std::string option = argv[1];
        if (option == "--run" && argc == 2) return tovra::cli::run_service();
        if (option == "--version" && argc == 2) {
            std::printf("tovra-cli %s\n", std::string(tovra::identity::kVersion).c_str());
            return 0;
        }
        std::fprintf(stderr,
                     "用法: tovra-cli          从标准输入逐行读取 JSON 命令\n"
                     "      tovra-cli --run    服务模式：启动已启用的隧道，SIGHUP 重新加载，"
                     "SIGTERM 停止\n"
                     "      tovra-cli --version\n");
        return option == "--help" && argc == 2 ? 0 : 2;
    }
    std::ios::sync_with_stdio(false);
    StdoutEvents events;
    CliHostServices host;
    tovra::Application app(events, host);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        auto request = tovra::parse_json_strict(line);
        tovra::Answer answer;
        if (!request) {
            answer = tovra::error_answer("请求不是合法的 JSON: " + request.error());
        } else if (!request->is_object() || !request->contains("cmd") ||
                   !(*request)["cmd"].is_string()) {
            answer = tovra::error_answer("请求必须是带有字符串 cmd 的 JSON 对象");
        } else {
            const auto& req = *request;
            tovra::json args = req.contains("args") ? req["args"] : tovra::json::object();
            answer = app.run(req["cmd"].get<std::string>(), args);
        }
        write_line((answer.ok ? "{\"ok\":" : "{\"err\":") + answer.json + "}");
    }
    app.shutdown();
    return 0;
}
