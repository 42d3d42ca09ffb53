#include "frpc/version.hpp"

#include <array>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>

#include "base/build_config.hpp"
#include "base/text.hpp"
#include "frpc/discovery.hpp"
#include "platform/process.hpp"

namespace tovra {

namespace fs = std::filesystem;

std::string FrpcVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<FrpcVersion> parse_frpc_version(std::string_view output) {
    std::string_view s = text::trim(output);
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    std::array<std::uint32_t, 3> parts{};
    const char* at = s.data();
    const char* end = s.data() + s.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            if (at == end || *at != '.') return std::nullopt;
            ++at;
        }
        auto [next, ec] = std::from_chars(at, end, parts[i]);
        if (ec != std::errc() || next == at) return std::nullopt;
        at = next;
    }
    if (at != end) return std::nullopt;
    return FrpcVersion{parts[0], parts[1], parts[2]};
}

FrpcVersion newest_tested_frpc() {
    static const FrpcVersion pinned = parse_frpc_version(build::kPinnedFrp).value_or(kMinimumFrpc);
    return pinned;
}

FrpcSupport support_of(FrpcVersion version) {
    if (version < kMinimumFrpc) return FrpcSupport::TooOld;
    if (version < kOldestTestedFrpc || version > newest_tested_frpc()) return FrpcSupport::Untested;
    return FrpcSupport::Tested;
}

std::string_view to_string(FrpcSupport support) {
    switch (support) {
        case FrpcSupport::Tested:
            return "tested";
        case FrpcSupport::Untested:
            return "untested";
        case FrpcSupport::TooOld:
            return "too-old";
    }
    return "";
}

namespace {

// What a program wrote in answer to -v, kept short: a foreign program may write a lot.
constexpr std::size_t kMaxVersionAnswer = 4096;

struct ProbeOutput {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::string text;
    bool done = false;
};

std::string minimum_note() { return "TOVRA 需要 frpc " + kMinimumFrpc.text() + " 或更新的版本"; }

// The first line of an answer, for the message.
std::string first_line(std::string_view answer) {
    std::string_view s = text::trim(answer);
    s = s.substr(0, s.find('\n'));
    std::string line(text::trim(s));
    if (line.size() > 80) line = line.substr(0, 80) + "…";
    return text::sanitize_utf8(line);
}

}  // namespace

Result<FrpcVersion> probe_frpc_version(const fs::path& program, std::chrono::milliseconds timeout) {
    const std::string shown = path_text(program);
    platform::ProcessSpec asked;
    asked.program = program;
    asked.args = {"-v"};
    asked.working_dir = program.has_parent_path() ? program.parent_path() : fs::current_path();
    auto started = platform::start_process(asked);
    if (!started)
        return fail(Cause::FrpcUnsupported,
                    "无法运行 frpc：" + shown + "（" + started.error() + "）；" + minimum_note());

    // Read on a thread of its own, so a program that writes nothing and never ends costs the start
    // only the time-out. The thread may outlive this call (a child of the program can keep the
    // pipe open); it then owns what it reads into.
    auto output = std::make_shared<ProbeOutput>();
    std::optional<platform::InputPipe> pipe = std::move(started->stdout_pipe);
    started->stderr_pipe.reset();
    try {
        std::thread([output, p = std::move(pipe)]() mutable {
            std::string text;
            if (p) {
                std::array<char, 512> buffer{};
                while (text.size() < kMaxVersionAnswer) {
                    auto r = p->read(buffer.data(), buffer.size());
                    if (r.status == platform::InputPipe::ReadStatus::Interrupted) continue;
                    if (r.status != platform::InputPipe::ReadStatus::Data) break;
                    text.append(buffer.data(), r.size);
                }
                p->close();
            }
            std::lock_guard lock(output->mutex);
            output->text = std::move(text);
            output->done = true;
            output->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        (void)started->process.kill();
        (void)started->process.wait();
        return fail(Cause::FrpcUnsupported, "无法运行 frpc：" + shown + "（" + e.what() + "）");
    }

    std::string answer;
    bool answered = false;
    {
        std::unique_lock lock(output->mutex);
        answered = output->done_cv.wait_for(lock, timeout, [&] { return output->done; });
        if (answered) answer = output->text;
    }
    // Whatever it did, the program is not left running.
    (void)started->process.kill();
    (void)started->process.wait();

    const std::string seconds = std::to_string((timeout.count() + 999) / 1000);
    if (!answered)
        return fail(Cause::FrpcUnsupported, "frpc 没有应答：" + shown + " 在 " + seconds +
                                                " 秒内没有回答 -v，不像是 frpc；" + minimum_note());
    auto version = parse_frpc_version(answer);
    if (!version) {
        const std::string said = first_line(answer);
        return fail(Cause::FrpcUnsupported,
                    "无法识别的 frpc：" + shown +
                        (said.empty() ? std::string(" 对 -v 没有给出版本号")
                                      : " 对 -v 的回答「" + said + "」不是 frp 的版本号") +
                        "；" + minimum_note());
    }
    if (support_of(*version) == FrpcSupport::TooOld)
        return fail(Cause::FrpcUnsupported, "frpc 版本过旧：" + shown + " 是 frpc " +
                                                version->text() + "，" + minimum_note());
    return *version;
}

FrpcVersionCache::FrpcVersionCache(Probe probe) : probe_(std::move(probe)) {
    if (!probe_) probe_ = [](const fs::path& p) { return probe_frpc_version(p); };
}

Result<FrpcVersion> FrpcVersionCache::version_of(const fs::path& program) {
    std::error_code ec;
    Key key{path_text(program), fs::file_size(program, ec), 0};
    const auto size_ok = !ec;
    const auto modified = fs::last_write_time(program, ec);
    const bool keyed = size_ok && !ec;
    if (keyed) {
        key.modified = modified.time_since_epoch().count();
        std::lock_guard lock(mutex_);
        if (auto it = known_.find(key); it != known_.end()) return it->second;
    }
    auto found = probe_(program);
    if (keyed && found) {
        std::lock_guard lock(mutex_);
        known_.insert_or_assign(key, *found);
    }
    return found;
}

namespace {

// The words each release uses when it logs an admin request, from the release that began using
// them. The engine's own status polls are the only admin requests made every few seconds.
struct PollEchoWording {
    FrpcVersion from;
    std::array<std::string_view, 2> lines;  // the request's line and the response's
};
constexpr std::array kPollEchoWordings = {
    PollEchoWording{{0, 52, 0}, {"Http request [/api/status]", "Http response [/api/status]"}},
    PollEchoWording{{0, 62, 0}, {"http request [/api/status]", "http response [/api/status]"}},
    PollEchoWording{{0, 67, 0}, {"http request: [/api/status]", "http response [/api/status]"}},
};

}  // namespace

bool is_status_poll_echo(std::string_view line) {
    // The echo is frpc's own line ("... [I] [client/admin_api.go:168] Http request [...]"): the
    // words follow the source location's bracket and end the line, or are followed by the code.
    for (const auto& wording : kPollEchoWordings)
        for (std::string_view words : wording.lines) {
            const auto at = line.find(words);
            if (at == std::string_view::npos || at < 2 || line.substr(at - 2, 2) != "] ") continue;
            const std::string_view rest = line.substr(at + words.size());
            if (rest.empty() || rest.starts_with(": code [")) return true;
        }
    return false;
}

}  // namespace tovra
