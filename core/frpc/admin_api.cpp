#include "frpc/admin_api.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <unordered_map>

#include "base/text.hpp"
#include "platform/http.hpp"

namespace tovra {

Cause frpc_cause(std::string_view text) {
    const std::string lowered = text::to_lower_ascii(text);
    // Only the searched text is lowered, so each phrase has to be written in lower case or it can
    // never match.
    auto has = [&lowered](std::initializer_list<std::string_view> phrases) {
        for (auto phrase : phrases)
            if (lowered.find(phrase) != std::string::npos) return true;
        return false;
    };
    // The refused login is named inside the failed-login line, so it is asked first.
    if (has({"token in login doesn't match", "authorization failed", "invalid token",
             "authentication failed"}))
        return Cause::LoginRefused;
    if (has({"not leased"})) return Cause::PortNotLeased;
    if (has({"port already used", "port unavailable", "port not allowed",
             "address already in use"}))
        return Cause::PortTaken;
    if (has({"connect to local service", "health check failed"})) return Cause::LocalServiceDown;
    if (has({"login to server failed", "login to the server failed", "connect to server error",
             "connection refused", "i/o timeout", "no such host", "no route to host",
             "network is unreachable", "dial tcp"}))
        return Cause::ServerUnreachable;
    return Cause::None;
}

ordered_json to_json(const std::vector<TunnelStatus>& tunnels) {
    return fields::value_json(tunnels);
}

std::vector<TunnelStatus> wanted_tunnels(const ClientConfig& config, TunnelState state) {
    std::vector<TunnelStatus> out;
    for (const auto& p : config.proxies)
        if (p.enabled) out.push_back({p.name, p.type, state, {}, {}});
    return out;
}

namespace {

// frpc's words for a proxy's phase.
TunnelState state_of(std::string_view frpc_status) {
    if (frpc_status == "running") return TunnelState::Running;
    if (frpc_status == "new" || frpc_status == "wait start") return TunnelState::Waiting;
    if (frpc_status == "start error") return TunnelState::StartError;
    if (frpc_status == "check failed") return TunnelState::CheckFailed;
    if (frpc_status == "closed") return TunnelState::Closed;
    // Matching is exact, so a new phase word, or the empty string from a missing status field,
    // ends here.
    return TunnelState::Unknown;
}

std::string string_field(const json& object, const char* key) {
    auto it = object.find(key);
    // A key that is absent or holds null or a number reads as empty; calling get on such a value
    // would throw.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<TunnelStatus> merge_tunnel_status(std::vector<TunnelStatus> wanted,
                                              const std::optional<std::string>& answer) {
    auto all_unknown = [&wanted] {
        for (auto& t : wanted) t = {t.name, t.type, TunnelState::Unknown, {}, {}};
        return wanted;
    };
    if (!answer) return all_unknown();
    // {"tcp": [{"name", "type", "status", "err", "remote_addr", ...}], "http": [...], ...}
    const json parsed = json::parse(*answer, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return all_unknown();

    for (auto& t : wanted) t = {t.name, t.type, TunnelState::Waiting, {}, {}};
    // Indexed once, so an answer costs the same per tunnel with ten tunnels or ten thousand.
    std::unordered_map<std::string, std::size_t> by_name;
    by_name.reserve(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) by_name.emplace(wanted[i].name, i);
    for (const auto& [group, proxies] : parsed.items()) {
        if (!proxies.is_array()) continue;
        for (const auto& p : proxies) {
            if (!p.is_object()) continue;
            TunnelStatus reported{string_field(p, "name"), string_field(p, "type"),
                                  state_of(string_field(p, "status")), string_field(p, "err"),
                                  string_field(p, "remote_addr")};
            if (reported.type.empty()) reported.type = group;
            reported.cause = std::string(cause_code(frpc_cause(reported.error)));
            const auto found = by_name.find(reported.name);
            if (found == by_name.end()) {
                by_name.emplace(reported.name, wanted.size());
                wanted.push_back(std::move(reported));
            } else {
                TunnelStatus& t = wanted[found->second];
                t.state = reported.state;
                t.error = std::move(reported.error);
                t.cause = std::move(reported.cause);
                t.remote_addr = std::move(reported.remote_addr);
            }
        }
    }
    return wanted;
}

std::string random_credential() {
    std::random_device source;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t word = source();
        // Takes four bits at a time, lowest first, so eight digits use up a 32-bit word:
        // 0x0000001F gives "f1000000". Four words make 32 digits.
        for (int j = 0; j < 8; ++j, word >>= 4) out += kHex[word & 0xF];
    }
    return out;
}

namespace {

// frpc answers on loopback at once or not at all; a hung frpc must not hold the poller long.
constexpr std::chrono::seconds kAdminTimeout{2};

Result<std::string> admin_get(const AdminAccess& access, std::string_view path) {
    TOVRA_TRY_ASSIGN(auto client,
                     http::make_loopback_client({kAdminTimeout, /*bypass_proxy=*/true}));
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(access.port) + std::string(path);
    request.basic_auth = http::BasicAuth{access.user, access.password};
    http::TextOutcome reply = http::exchange_text(*client, request);
    if (reply.kind != http::TextOutcome::Kind::Reply) return fail(reply.cause);
    if (reply.status != 200) {
        std::string why = http::status_text(reply.status);
        std::string_view body = text::trim(reply.text);
        if (!body.empty()) why += ": " + std::string(body);
        return fail(why);
    }
    return std::move(reply.text);
}

}  // namespace

Result<std::string> fetch_tunnel_status(const AdminAccess& access) {
    return admin_get(access, "/api/status");
}

Status request_reload(const AdminAccess& access) {
    // Only success matters here, so the body is dropped.
    TOVRA_TRY(admin_get(access, "/api/reload"));
    return {};
}

}  // namespace tovra
