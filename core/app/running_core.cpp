#include "app/running_core.hpp"

#include <cstdio>
#include <system_error>

#include "base/json_strict.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace tovra {

namespace fs = std::filesystem;

namespace {

// A short, stable name per folder: FNV-1a of its path.
std::string folder_key(const fs::path& data_dir) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : platform::path_to_utf8_lossy(data_dir)) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

}  // namespace

Result<fs::path> running_core_file(const fs::path& data_dir) {
    TOVRA_TRY_ASSIGN(fs::path dir, platform::private_runtime_dir());
    return dir / ("tovra-core-" + folder_key(data_dir) + ".json");
}

std::optional<RunningCore> find_running_core(const fs::path& data_dir) {
    auto file = running_core_file(data_dir);
    if (!file) return std::nullopt;
    auto text = platform::read_file(*file, 64 * 1024);
    if (!text) return std::nullopt;
    auto parsed = parse_json_strict(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& j = *parsed;
    RunningCore core;
    try {
        core.pid = j.at("pid").get<std::uint32_t>();
        core.program = j.at("program").get<std::string>();
        core.port = j.at("port").get<int>();
        core.secret = j.at("secret").get<std::string>();
        core.data_dir = j.at("dataDir").get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (core.data_dir != platform::path_to_utf8_lossy(data_dir)) return std::nullopt;
    if (core.port < 0 || core.port > 65535) return std::nullopt;
    if (core.pid == platform::current_process_id() || !platform::process_alive(core.pid))
        return std::nullopt;
    return core;
}

std::string describe(const RunningCore& core) {
    return core.program + " (pid " + std::to_string(core.pid) + ")";
}

namespace {

// One request to the running core's console API with its secret; its JSON answer.
Result<json> post_to_core(const RunningCore& core, const std::string& path, const json& body,
                          std::chrono::seconds wait, const std::string& what) {
    if (core.port <= 0) return fail(describe(core) + " 没有提供窗口");
    TOVRA_TRY_ASSIGN(auto client, http::make_loopback_client({wait, true, wait, std::nullopt}));
    http::Request request;
    request.method = http::Method::Post;
    const std::string origin = "127.0.0.1:" + std::to_string(core.port);
    request.url = "http://" + origin + path;
    request.json_body = dump_compact(body);
    request.headers = {{"Host", origin}, {"Authorization", "Bearer " + core.secret}};
    const http::TextOutcome out = http::exchange_text(*client, request);
    if (out.kind != http::TextOutcome::Kind::Reply)
        return fail("无法连接 " + describe(core) + ": " + out.cause);
    auto answer = parse_json_strict(out.text);
    if (!http::is_success(out.status) || !answer || !answer->is_object())
        return fail(describe(core) + " 拒绝了 " + what + "（HTTP " + std::to_string(out.status) +
                    "）");
    return std::move(*answer);
}

}  // namespace

Result<std::string> invoke_running_core(const RunningCore& core, const std::string& cmd,
                                        const std::string& args_json, std::chrono::seconds wait) {
    auto args = parse_json_strict(args_json);
    if (!args) return fail(args.error());
    json body = json::object();
    body["cmd"] = cmd;
    body["args"] = *args;
    TOVRA_TRY_ASSIGN(json answer, post_to_core(core, "/api/invoke", body, wait, cmd));
    if (answer.contains("ok")) return dump_compact(answer["ok"]);
    const json& err = answer["err"];
    return fail(err.is_string() ? err.get<std::string>() : dump_compact(err));
}

Result<std::string> running_core_window_url(const RunningCore& core) {
    TOVRA_TRY_ASSIGN(json answer, post_to_core(core, "/api/ticket", json::object(),
                                               std::chrono::seconds(5), "/api/ticket"));
    const auto ticket = answer.find("ticket");
    if (ticket == answer.end() || !ticket->is_string())
        return fail(describe(core) + " 没有给出窗口的入场券");
    return "http://127.0.0.1:" + std::to_string(core.port) +
           "/#ticket=" + ticket->get<std::string>();
}

Result<PublishedCore> PublishedCore::publish(const fs::path& data_dir, RunningCore core) {
    TOVRA_TRY_ASSIGN(fs::path file, running_core_file(data_dir));
    ordered_json j = ordered_json::object();
    j["pid"] = platform::current_process_id();
    j["program"] = core.program;
    j["port"] = core.port;
    j["secret"] = core.secret;
    j["dataDir"] = platform::path_to_utf8_lossy(data_dir);
    // Owner-only, as every file written this way: the secret opens the console.
    TOVRA_TRY(platform::write_file_atomic(file, dump_compact(j)));
    return PublishedCore(std::move(file));
}

PublishedCore::PublishedCore(PublishedCore&& other) noexcept : file_(std::move(other.file_)) {
    other.file_.clear();
}

PublishedCore::~PublishedCore() {
    if (file_.empty()) return;
    std::error_code ec;
    fs::remove(file_, ec);
}

}  // namespace tovra
