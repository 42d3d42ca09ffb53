#include "cloud/leases.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/identity.hpp"
#include "cloud/operator_api.hpp"
#include "cloud/wire.hpp"
#include "config/store.hpp"

namespace tovra {
namespace {

constexpr const char* kMissingTunnel = "隧道不存在";

// An empty lease id means "none" and is sent as null.
ordered_json lease_id_value(const ProxyRule& proxy) {
    return proxy.lease_id.empty() ? ordered_json(nullptr) : ordered_json(proxy.lease_id);
}

// Bodies carry their keys in ascending order.
std::string allocate_body(const ClientConfig& config, const ProxyRule& proxy) {
    // ordered_json keeps keys in the order they are inserted, so these assignments decide the
    // order in the body. A new key has to be inserted at its alphabetical place, here and in the
    // two bodies below.
    ordered_json body = ordered_json::object();
    body["client_id"] = config.client_id;
    body["device_label"] = std::string(identity::kDeviceLabel);
    body["protocol"] = proxy.type;
    body["proxy_name"] = proxy.name;
    return dump_compact(body);
}

std::string release_body(const ClientConfig& config, const ProxyRule& proxy) {
    ordered_json body = ordered_json::object();
    body["client_id"] = config.client_id;
    body["lease_id"] = lease_id_value(proxy);
    body["port"] = proxy.remote_port;
    body["proxy_name"] = proxy.name;
    return dump_compact(body);
}

std::string bind_body(const ClientConfig& config, const ProxyRule& proxy) {
    ordered_json body = ordered_json::object();
    body["client_id"] = config.client_id;
    body["device_label"] = std::string(identity::kDeviceLabel);
    body["lease_id"] = lease_id_value(proxy);
    body["port"] = proxy.remote_port;
    body["proxy_name"] = proxy.name;
    return dump_compact(body);
}

}  // namespace

Result<AllocateWire> lease_remote_port(ClientConfig& config, std::size_t index,
                                       const std::function<bool()>& cancelled) {
    if (index >= config.proxies.size()) return fail(kMissingTunnel);
    CallMessages messages{[](const std::string& url, const std::string& cause) {
                              return "请求端口分配失败 (" + url + "): " + cause;
                          },
                          "分配端口失败 HTTP "};
    TOVRA_TRY_ASSIGN(
        auto text,
        fetch_reply_text(config, http::Method::Post, "/api/v1/ports/allocate",
                         allocate_body(config, config.proxies[index]), messages, cancelled));
    auto wire = parse_allocate_wire(text);
    if (!wire) return fail("解析分配响应失败: " + wire.error() + "\n" + http::quote_body(text));
    // Whatever is stored here later reaches frpc.toml and the next requests: a reply that a
    // man in the middle could have written is checked for what each value is first.
    TOVRA_TRY(check_allocate_wire(*wire, config.proxies[index].name));

    if (!wire->server_addr.empty()) config.server_addr = wire->server_addr;
    if (wire->server_port != 0) config.server_port = wire->server_port;
    ProxyRule& proxy = config.proxies[index];
    proxy.remote_port = wire->port;
    proxy.lease_id = wire->lease_id;
    if (!wire->proxy_name.empty()) proxy.name = wire->proxy_name;
    return std::move(wire).value();
}

Result<ordered_json> allocate_remote_port(const ConfigStore& store, ClientConfig config,
                                          std::size_t index) {
    TOVRA_TRY_ASSIGN(auto wire, lease_remote_port(config, index));
    // Saved before the answer is built, so the caller never receives a configuration that failed
    // to save.
    TOVRA_TRY(store.save(config));
    ordered_json answer = ordered_json::array();
    // Position alone tells the two parts apart: first the changed configuration, then the server's
    // reply.
    answer.push_back(to_json(config));
    answer.push_back(to_json(wire));
    return answer;
}

void give_back_lease(const ClientConfig& config, const ProxyRule& proxy) {
    if (proxy.remote_port != 0)
        post_ignoring_outcome(config, "/api/v1/ports/release", release_body(config, proxy));
}

Result<ClientConfig> release_remote_port(const ConfigStore& store, ClientConfig config,
                                         std::size_t index) {
    if (index >= config.proxies.size()) return fail(kMissingTunnel);
    ProxyRule& proxy = config.proxies[index];
    // Without a port there is nothing the operator's server could free, even when a lease id
    // lingers.
    if (proxy.remote_port != 0)
        post_ignoring_outcome(config, "/api/v1/ports/release", release_body(config, proxy));
    // Cleared whether or not the server answered. This has to come after the request, because
    // release_body reads both values from the same tunnel.
    proxy.remote_port = 0;
    proxy.lease_id.clear();
    TOVRA_TRY(store.save(config));
    return config;
}

LeaseBinding bind_lease(const ClientConfig& config, const ProxyRule& proxy,
                        const std::function<bool()>& cancelled) {
    auto client = operator_client(config.bypass_proxy);
    if (!client) return LeaseBinding::Unanswered;
    http::Request request = operator_request(config, http::Method::Post, "/api/v1/ports/bind",
                                             bind_body(config, proxy));
    const http::TextOutcome out = http::exchange_text(**client, request, cancelled);
    if (out.kind != http::TextOutcome::Kind::Reply) {
        if (cancelled && cancelled()) return LeaseBinding::Cancelled;
        return out.timed_out ? LeaseBinding::TimedOut : LeaseBinding::Unanswered;
    }
    if (http::is_success(out.status)) return LeaseBinding::Bound;
    // A refused token or a failing server says nothing about the port; only these do.
    if (out.status == 404 || out.status == 409 || out.status == 410) return LeaseBinding::Gone;
    return LeaseBinding::Unanswered;
}

void bind_leases(const ClientConfig& config, std::chrono::milliseconds wait) {
    // One limit for all the bindings together, not for each. The steady clock is used because
    // changes to the system time do not move it.
    const auto end_by = std::chrono::steady_clock::now() + wait;
    // The bodies are complete before any thread starts, so the workers share a list whose size no
    // longer changes.
    std::vector<std::string> bodies;
    for (const ProxyRule& proxy : config.proxies)
        if (proxy.enabled) bodies.push_back(bind_body(config, proxy));
    if (bodies.empty()) return;

    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The atomic increment hands each index to one worker only, which is why its body can be
        // moved out without a lock. With three bodies and two workers, they take 0 and 1, and
        // whoever finishes first takes 2.
        for (std::size_t i = next++; i < bodies.size(); i = next++) {
            // Once the time is up, the bodies still in the queue are dropped; a call already under
            // way was given the same end_by.
            if (std::chrono::steady_clock::now() >= end_by) return;
            post_ignoring_outcome(config, "/api/v1/ports/bind", std::move(bodies[i]), end_by);
        }
    };
    std::vector<std::thread> workers;
    // No more threads than bodies, so none is started without work.
    const std::size_t count = std::min(kBindWorkers, bodies.size());
    for (std::size_t n = 0; n < count; ++n) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {  // fewer workers then; the others take the queue
            // The exception must not leave this function: destroying a vector that holds unjoined
            // threads would end the process. The workers also use locals by reference, so they are
            // joined before returning.
            break;
        }
    }
    // Without any worker the bindings are skipped, as a failed one would be.
    for (std::thread& w : workers) w.join();
}

}  // namespace tovra
