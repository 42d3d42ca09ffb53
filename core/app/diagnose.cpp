#include "app/diagnose.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/identity.hpp"
#include "base/text.hpp"
#include "cloud/operator_api.hpp"
#include "config/frpc_toml.hpp"
#include "frpc/discovery.hpp"
#include "frpc/version.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/proxy_env.hpp"
#include "probes/sources.hpp"

namespace tovra {

namespace {

using Clock = std::chrono::steady_clock;
using V = DiagnosisVerdict;

// The words of the report in the user's language: Chinese first, English second.
class Words {
  public:
    explicit Words(Language language) : english_(language == Language::English) {}
    std::string operator()(std::string_view zh, std::string_view en) const {
        return std::string(english_ ? en : zh);
    }
    bool english() const { return english_; }
    std::string quoted(std::string_view name) const {
        return english_ ? "“" + std::string(name) + "”" : "「" + std::string(name) + "」";
    }

  private:
    bool english_;
};

std::string ms_text(std::chrono::milliseconds took) { return std::to_string(took.count()) + " ms"; }

// What a short run of frpc printed, and how it ended.
struct BriefRun {
    std::optional<std::string> start_error;
    std::vector<std::string> lines;
    std::optional<int> exit_code;
    bool decided = false;  // `done` was satisfied by a line
    bool timed_out = false;
};

// Runs the program until a line satisfies `done`, the program ends, or `wait` passes; then the
// program is killed. Its two output pipes are read on their own threads, so a quiet one cannot
// hold the other.
BriefRun run_briefly(const platform::ProcessSpec& program, std::chrono::milliseconds wait,
                     const std::function<bool(const std::string&)>& done) {
    BriefRun run;
    auto started = platform::start_process(program);
    if (!started) {
        run.start_error = started.error();
        return run;
    }
    std::mutex mutex;
    std::condition_variable changed;
    int open_pipes = 0;
    auto reader = [&](platform::InputPipe pipe) {
        std::string pending;
        std::array<char, 4096> buffer{};
        while (true) {
            auto got = pipe.read(buffer.data(), buffer.size());
            if (got.status == platform::InputPipe::ReadStatus::Interrupted) continue;
            if (got.status != platform::InputPipe::ReadStatus::Data) break;
            pending.append(buffer.data(), got.size);
            std::lock_guard lock(mutex);
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                std::string line = pending.substr(0, nl);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                pending.erase(0, nl + 1);
                if (!run.decided && done(line)) run.decided = true;
                run.lines.push_back(text::sanitize_utf8(line));
            }
            changed.notify_all();
        }
        std::lock_guard lock(mutex);
        if (!pending.empty()) {
            if (!run.decided && done(pending)) run.decided = true;
            run.lines.push_back(text::sanitize_utf8(pending));
        }
        --open_pipes;
        changed.notify_all();
    };
    std::vector<std::thread> readers;
    for (auto* pipe : {&started->stdout_pipe, &started->stderr_pipe}) {
        if (!*pipe) continue;
        ++open_pipes;
        readers.emplace_back(reader, std::move(**pipe));
    }
    {
        std::unique_lock lock(mutex);
        run.timed_out = !changed.wait_until(lock, Clock::now() + wait,
                                            [&] { return run.decided || open_pipes == 0; });
    }
    (void)started->process.kill();
    auto code = started->process.wait();
    for (auto& t : readers) t.join();
    if (code && !run.decided && !run.timed_out) run.exit_code = *code;
    return run;
}

// frpc's line without its time stamp, level and source location ("2026-01-02 03:04:05.678 [W]
// [client/service.go:295] login to server failed: ...").
std::string frpc_message(std::string_view line) {
    std::string_view rest = line;
    const auto first = rest.find(" [");
    if (first != std::string_view::npos) rest = rest.substr(first + 1);
    while (!rest.empty() && rest.front() == '[') {
        const auto end = rest.find("] ");
        if (end == std::string_view::npos) break;
        rest = rest.substr(end + 2);
    }
    return std::string(text::trim(rest));
}

DiagnosisCheck frpc_check(const DiagnoseInputs& in, const Words& w,
                          std::optional<std::filesystem::path>& found) {
    DiagnosisCheck c{"frpc", V::Pass, w("frpc 程序", "The frpc program"), "", ""};
    // The frpc a start would run: the one the settings name, else the one TOVRA finds.
    auto exe = frpc_program(
        in.config, in.find_frpc ? in.find_frpc : [] { return find_frpc_executable(); });
    if (!exe) {
        c.verdict = V::Fail;
        c.detail = exe.error();
        c.action = w("把 frpc 放进程序所在的文件夹（设置 → 打开程序文件夹），或重新安装 TOVRA",
                     "Put frpc into the program's folder (Settings → Open program folder), or "
                     "install TOVRA again");
        return c;
    }
    const std::string where = path_text(*exe);
    // Asked as a start asks it: a program that is not frpc, too old or silent is refused alike.
    auto version = probe_frpc_version(*exe);
    if (!version) {
        c.verdict = V::Fail;
        c.detail = version.error();
        c.action = w("换上适合本机系统的 frpc（设置 → 打开程序文件夹）",
                     "Replace frpc with one built for this system (Settings → Open program "
                     "folder)");
        return c;
    }
    found = *exe;
    c.detail = where + w("，版本 ", ", version ") + version->text() + w("，可以运行", ", runs");
    return c;
}

DiagnosisCheck server_check(const ClientConfig& config, const Words& w,
                            std::vector<std::string>& addresses) {
    DiagnosisCheck c{"server", V::Pass, w("服务器地址", "Server address"), "", ""};
    const std::string host(text::trim(config.server_addr));
    if (host.empty()) {
        c.verdict = V::Fail;
        c.detail = w("没有填写", "not set");
        c.action = w("在设置中填写服务器地址", "Enter the server address in Settings");
        return c;
    }
    if (!plausible_host_name(host)) {
        c.verdict = V::Fail;
        c.detail = w.quoted(host) +
                   w(" 不是有效的主机名或 IP 地址", " is no valid host name or IP address");
        c.action = w("在设置中改正服务器地址", "Correct the server address in Settings");
        return c;
    }
    auto resolved = platform::resolve_host(host);
    if (!resolved) {
        c.verdict = V::Fail;
        c.detail = w.quoted(host) + w(" 无法解析: ", " does not resolve: ") + resolved.error();
        c.action = w("检查服务器地址的拼写和本机的网络（DNS）",
                     "Check the spelling of the server address and this machine's network (DNS)");
        return c;
    }
    addresses = *resolved;
    std::string list;
    for (const auto& a : addresses) list += (list.empty() ? "" : ", ") + a;
    c.detail = host + " → " + list;
    return c;
}

DiagnosisCheck frps_check(const ClientConfig& config, const Words& w,
                          const std::vector<std::string>& addresses,
                          std::chrono::milliseconds wait) {
    DiagnosisCheck c{"frps", V::Pass, w("frps 端口", "The frps port"), "", ""};
    const std::string port = std::to_string(config.server_port);
    if (addresses.empty()) {
        c.verdict = V::Skip;
        c.detail = w("服务器地址不可用，未检查", "not checked: the server address is unusable");
        return c;
    }
    auto took = platform::tcp_probe(addresses.front(), config.server_port, wait);
    if (!took) {
        c.verdict = V::Fail;
        c.detail = w("无法连接 ", "cannot connect to ") + addresses.front() + ":" + port + ": " +
                   took.error();
        c.action = w("确认服务器上的 frps 正在运行、端口 " + port + " 无误且防火墙放行",
                     "Make sure frps runs on the server, port " + port +
                         " is right and its firewall lets it through");
        return c;
    }
    c.detail =
        addresses.front() + ":" + port + w(" 可以连接，用时 ", " answers, in ") + ms_text(*took);
    return c;
}

// A login with the configured token and nothing else: no tunnel and no admin server, so it
// cannot disturb a running frpc or take a port.
std::string login_toml(const ClientConfig& config, const std::string& address) {
    std::string out;
    out += "serverAddr = \"" + toml_escape(address) + "\"\n";
    out += "serverPort = " + std::to_string(config.server_port) + "\n";
    out += "loginFailExit = true\n";
    out += "log.to = \"console\"\n";
    out += "log.level = \"info\"\n";
    out += "log.disablePrintColor = true\n\n";
    const std::string_view token = text::trim(config.token);
    if (!token.empty()) out += "[auth]\ntoken = \"" + toml_escape(token) + "\"\n";
    return out;
}

// frpc 0.5x and later say "login to the server failed: <why>" as they end; older ones "login to
// server failed"; a refused connection is told before that as "connect to server error".
bool login_failed(std::string_view line) {
    return line.find("login to server failed") != std::string_view::npos ||
           line.find("login to the server failed") != std::string_view::npos ||
           line.find("[E]") != std::string_view::npos;
}

bool login_decided(std::string_view line) {
    return line.find("login to server success") != std::string_view::npos || login_failed(line);
}

DiagnosisCheck login_check(const DiagnoseInputs& in, const Words& w,
                           const std::optional<std::filesystem::path>& frpc, bool frps_ok,
                           const std::vector<std::string>& addresses) {
    DiagnosisCheck c{"login", V::Pass, w("登录 frps", "Login to frps"), "", ""};
    if (!frpc || !frps_ok || addresses.empty()) {
        c.verdict = V::Skip;
        c.detail = w("前面的检查未通过，未检查", "not checked: an earlier check failed");
        return c;
    }
    const auto file = in.scratch_dir / "diagnose-login.toml";
    if (auto st = platform::write_file_atomic(file, login_toml(in.config, addresses.front()));
        !st) {
        c.verdict = V::Fail;
        c.detail = w("无法写入临时配置: ", "cannot write the trial configuration: ") + st.error();
        c.action = w("检查数据文件夹是否可写", "Check that the data folder is writable");
        return c;
    }
    auto run = run_briefly({*frpc, {"-c", path_text(file)}, in.scratch_dir, {}}, in.login_wait,
                           [](const std::string& line) { return login_decided(line); });
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    std::string failure;
    bool success = false;
    for (const auto& line : run.lines) {
        if (line.find("login to server success") != std::string::npos) success = true;
        if (failure.empty() && login_failed(line)) failure = frpc_message(line);
    }
    if (success) {
        c.detail = w("令牌被服务器接受", "the server accepted the token");
        return c;
    }
    c.verdict = V::Fail;
    const std::string port = std::to_string(in.config.server_port);
    if (failure.find("token") != std::string::npos ||
        failure.find("authorization") != std::string::npos) {
        c.detail = w("服务器拒绝了令牌: ", "the server refused the token: ") + failure;
        c.action = w("在设置中填写与服务器一致的令牌（Token）",
                     "Enter the token the server expects in Settings");
    } else if (!failure.empty()) {
        c.detail = w("登录失败: ", "login failed: ") + failure;
        c.action = w("确认端口 " + port + " 是 frps 的端口，且 frps 与 frpc 版本相容",
                     "Make sure port " + port + " is frps's port and frps accepts this frpc");
    } else if (run.start_error) {
        c.detail = w("无法启动 frpc: ", "cannot start frpc: ") + *run.start_error;
        c.action = w("检查 frpc 程序", "Check the frpc program");
    } else if (!run.timed_out && !run.lines.empty()) {
        c.detail = w("frpc 未登录就结束了: ", "frpc ended without logging in: ") +
                   frpc_message(run.lines.back());
        c.action = w("确认端口 " + port + " 是 frps 的端口，且 frps 与 frpc 版本相容",
                     "Make sure port " + port + " is frps's port and frps accepts this frpc");
    } else {
        c.detail = w("服务器在 ", "the server did not answer the login within ") +
                   std::to_string(in.login_wait.count() / 1000) + w(" 秒内没有答复登录", " s");
        c.action = w("确认端口 " + port + " 是 frps 的端口，而不是别的服务",
                     "Make sure port " + port + " is frps's port and not another service");
    }
    return c;
}

DiagnosisCheck platform_check(const ClientConfig& config, const Words& w) {
    DiagnosisCheck c{"platform", V::Pass, w("管理平台", "Management platform"), "", ""};
    const std::string base(text::trim(config.api_base));
    if (base.empty()) {
        c.verdict = V::Fail;
        c.detail = w("没有填写管理平台地址", "no platform address set");
        c.action = w("在设置中填写管理平台地址", "Enter the platform address in Settings");
        return c;
    }
    auto client = operator_client(config.bypass_proxy);
    if (!client) {
        c.verdict = V::Fail;
        c.detail = client.error();
        c.action = w("检查设置中的管理平台地址", "Check the platform address in Settings");
        return c;
    }
    const auto began = Clock::now();
    auto request = operator_request(config, http::Method::Get, "/api/v1/announcements/active");
    auto out = http::exchange_text(**client, request);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    if (out.kind != http::TextOutcome::Kind::Reply) {
        c.verdict = V::Fail;
        c.detail = out.timed_out ? w("管理平台没有响应（", "the platform does not answer (") +
                                       request.url + w("）", ")")
                                 : w("无法连接 ", "cannot reach ") + request.url + ": " + out.cause;
        c.action = w("确认管理平台地址正确且平台正在运行",
                     "Make sure the platform address is right and the platform is running");
        return c;
    }
    if (out.status == 401 || out.status == 403) {
        c.verdict = V::Fail;
        c.detail =
            w("管理平台拒绝了 API Token（HTTP ", "the platform refused the API Token (HTTP ") +
            std::to_string(out.status) + ")";
        c.action = w("在设置中填写正确的 API Token", "Enter the right API Token in Settings");
        return c;
    }
    if (!http::is_success(out.status)) {
        c.verdict = V::Fail;
        c.detail =
            w("管理平台返回 HTTP ", "the platform answered HTTP ") + http::status_text(out.status);
        c.action = w("稍后再试；一直如此时请联系服务商",
                     "Try again later; if it stays so, contact the operator");
        return c;
    }
    c.detail = base +
               w(" 可以连接，API Token 被接受，用时 ", " answers and accepts the API Token, in ") +
               ms_text(took);
    return c;
}

bool loopback_text(std::string_view ip) {
    return ip == "localhost" || ip.starts_with("127.") || ip == "::1";
}

// Whether a listener on `listening` takes connections meant for `wanted`.
bool serves(std::string_view listening, std::string_view wanted) {
    if (listening == wanted) return true;
    if (listening == "0.0.0.0" || listening == "::" || listening == "*") return true;
    return loopback_text(listening) && loopback_text(wanted);
}

std::vector<DiagnosisCheck> local_checks(const ClientConfig& config, const Words& w,
                                         const std::vector<probes::ListeningPort>& listeners,
                                         std::chrono::milliseconds wait) {
    std::vector<DiagnosisCheck> out;
    for (const auto& p : config.proxies) {
        if (!p.enabled) continue;
        DiagnosisCheck c{"local", V::Pass, w("本地服务", "Local service ") + w.quoted(p.name), "",
                         ""};
        const std::string target = p.local_ip + ":" + std::to_string(p.local_port);
        const bool udp = p.type == "udp";
        const probes::ListeningPort* owner = nullptr;
        for (const auto& l : listeners)
            if (l.port == p.local_port && (l.protocol == "udp") == udp &&
                serves(l.local_ip, p.local_ip))
                owner = &l;
        if (owner != nullptr) {
            c.detail = target + w(" 有程序在监听: ", " is served by ") + owner->process + " (pid " +
                       std::to_string(owner->pid) + ")";
        } else if (!udp && !loopback_text(p.local_ip)) {
            // A service on another machine of the network (a camera, a NAS): ask it directly.
            auto took = platform::tcp_probe(p.local_ip, p.local_port, wait);
            if (took) {
                c.detail = target + w(" 可以连接，用时 ", " answers, in ") + ms_text(*took);
            } else {
                c.verdict = V::Fail;
                c.detail = target + w(" 无法连接: ", " does not answer: ") + took.error();
            }
        } else {
            c.verdict = V::Fail;
            c.detail = target + w(" 没有程序在监听", ": nothing listens there");
        }
        if (c.verdict == V::Fail)
            c.action = w("启动这条隧道要转发的本地服务，或改正隧道的本地地址和端口",
                         "Start the local service this tunnel forwards, or correct its local "
                         "address and port");
        out.push_back(std::move(c));
    }
    if (out.empty())
        out.push_back({"local", V::Skip, w("本地服务", "Local services"),
                       w("没有开启的隧道", "no tunnel is switched on"), ""});
    return out;
}

DiagnosisCheck admin_check(const DiagnoseInputs& in, const Words& w,
                           const std::vector<probes::ListeningPort>& listeners) {
    DiagnosisCheck c{"admin", V::Pass, w("frpc 管理端口", "frpc's admin port"), "", ""};
    const std::uint16_t port = in.config.web_port;
    const std::string where = "127.0.0.1:" + std::to_string(port);
    const probes::ListeningPort* owner = nullptr;
    for (const auto& l : listeners)
        if (l.protocol == "tcp" && l.port == port && serves(l.local_ip, "127.0.0.1")) owner = &l;
    if (owner == nullptr) {
        c.detail = where + w(" 空闲", " is free");
        return c;
    }
    if (in.own_frpc_pid && owner->pid == *in.own_frpc_pid) {
        c.detail = where + w(" 由本程序运行的 frpc 使用", " is used by the frpc this app runs");
        return c;
    }
    c.verdict = V::Fail;
    c.detail = where + w(" 被其他程序占用: ", " is taken by another program: ") + owner->process +
               " (pid " + std::to_string(owner->pid) + ")";
    c.action = w("关闭 " + owner->process + "，或在设置中为 frpc 换一个管理端口",
                 "Close " + owner->process + ", or give frpc another admin port in Settings");
    return c;
}

std::string scheme_of(std::string_view url) {
    const auto colon = url.find("://");
    return colon == std::string_view::npos ? "http" : text::to_lower_ascii(url.substr(0, colon));
}

DiagnosisCheck proxy_check(const ClientConfig& config, const Words& w, bool platform_ok) {
    DiagnosisCheck c{"proxy", V::Pass, w("代理环境", "Proxy environment"), "", ""};
    const auto choice = http::proxy_from_environment(scheme_of(config.api_base));
    const std::string proxy = without_secrets(choice.proxy, {});
    if (config.bypass_proxy) {
        c.detail = w("连接管理平台时不用代理（设置中已选直连）",
                     "the platform is reached directly (as set in Settings)");
        if (!proxy.empty())
            c.detail += w("；环境中的代理 ", "; the environment's proxy ") + proxy +
                        w(" 未使用", " is not used");
        return c;
    }
    if (proxy.empty()) {
        c.detail = w("环境中没有设置代理，直接连接", "no proxy is set in the environment: direct");
        return c;
    }
    c.detail = w("连接管理平台经过代理 ", "the platform is reached through the proxy ") + proxy;
    if (!choice.no_proxy.empty()) c.detail += w("（例外: ", " (except: ") + choice.no_proxy + ")";
    if (!platform_ok) {
        c.verdict = V::Warn;
        c.action = w("代理可能不通：在设置中选择不使用代理再试",
                     "The proxy may be the problem: choose not to use a proxy in Settings and "
                     "try again");
    }
    return c;
}

std::string report_text(const DiagnoseInputs& in, const std::vector<DiagnosisCheck>& checks,
                        const Words& w) {
    std::string out = w("TOVRA 诊断", "TOVRA diagnosis") + " (" + std::string(identity::kVersion) +
                      ")" + (in.when.empty() ? "" : " " + in.when) + "\n";
    for (const auto& c : checks) {
        std::string mark;
        switch (c.verdict) {
            case V::Pass:
                mark = w("[通过]", "[ok]  ");
                break;
            case V::Fail:
                mark = w("[失败]", "[FAIL]");
                break;
            case V::Warn:
                mark = w("[注意]", "[warn]");
                break;
            case V::Skip:
                mark = w("[跳过]", "[skip]");
                break;
        }
        out += mark + " " + c.title + ": " + c.detail + "\n";
        if (!c.action.empty()) out += "       " + w("怎么办: ", "To do: ") + c.action + "\n";
    }
    return out;
}

}  // namespace

bool Diagnosis::failed() const {
    return std::any_of(checks.begin(), checks.end(),
                       [](const DiagnosisCheck& c) { return c.verdict == V::Fail; });
}

std::string_view to_string(DiagnosisVerdict verdict) {
    switch (verdict) {
        case V::Pass:
            return "pass";
        case V::Fail:
            return "fail";
        case V::Warn:
            return "warn";
        case V::Skip:
            return "skip";
    }
    return "skip";
}

bool plausible_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    // An IPv6 address, bracketed or not.
    if (host.find(':') != std::string_view::npos)
        return std::all_of(host.begin(), host.end(), [](char ch) {
            return std::isxdigit(static_cast<unsigned char>(ch)) != 0 || ch == ':' || ch == '.' ||
                   ch == '[' || ch == ']';
        });
    std::string_view rest = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
    while (true) {
        const auto dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char ch : label)
            if (std::isalnum(static_cast<unsigned char>(ch)) == 0 && ch != '-') return false;
        if (dot == std::string_view::npos) return true;
        rest = rest.substr(dot + 1);
    }
}

std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& raw : secrets) {
        const std::string secret(text::trim(raw));
        if (secret.size() < 4) continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
            text.replace(at, secret.size(), "******");
    }
    // "scheme://user:password@host": the credentials go, the host stays.
    for (auto scheme = text.find("://"); scheme != std::string::npos;
         scheme = text.find("://", scheme + 3)) {
        const auto start = scheme + 3;
        const auto end = text.find_first_of(" /\n\t", start);
        const auto at = text.rfind('@', end == std::string::npos ? text.size() : end);
        if (at != std::string::npos && at >= start) text.replace(start, at - start, "******");
    }
    return text;
}

Diagnosis diagnose(const DiagnoseInputs& in) {
    const Words w(in.language);
    Diagnosis d;
    std::optional<std::filesystem::path> frpc;
    std::vector<std::string> addresses;

    d.checks.push_back(frpc_check(in, w, frpc));
    d.checks.push_back(server_check(in.config, w, addresses));
    d.checks.push_back(frps_check(in.config, w, addresses, in.connect_wait));
    const bool frps_ok = d.checks.back().verdict == V::Pass;
    d.checks.push_back(login_check(in, w, frpc, frps_ok, addresses));
    d.checks.push_back(platform_check(in.config, w));
    const bool platform_ok = d.checks.back().verdict == V::Pass;
    auto listeners = probes::collect_listening_ports();
    const std::vector<probes::ListeningPort> none;
    const auto& listening = listeners ? *listeners : none;
    for (auto& c : local_checks(in.config, w, listening, in.connect_wait))
        d.checks.push_back(std::move(c));
    d.checks.push_back(admin_check(in, w, listening));
    d.checks.push_back(proxy_check(in.config, w, platform_ok));

    const std::vector<std::string> secrets{in.config.token, in.config.api_token};
    for (auto& c : d.checks) {
        c.detail = without_secrets(std::move(c.detail), secrets);
        c.action = without_secrets(std::move(c.action), secrets);
    }
    d.text = report_text(in, d.checks, w);
    return d;
}

ordered_json to_json(const Diagnosis& diagnosis) {
    ordered_json checks = ordered_json::array();
    for (const auto& c : diagnosis.checks)
        checks.push_back({{"check", c.check},
                          {"verdict", to_string(c.verdict)},
                          {"title", c.title},
                          {"detail", c.detail},
                          {"action", c.action}});
    return {
        {"checks", std::move(checks)}, {"failed", diagnosis.failed()}, {"text", diagnosis.text}};
}

}  // namespace tovra
