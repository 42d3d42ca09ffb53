#include "cloud/leases.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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

Result<AllocateWire> lease_remote_port(ClientConfig& config, std::size_t index) {
    if (index >= config.proxies.size()) return fail(kMissingTunnel);
    CallMessages messages{[](const std::string& url, const std::string& cause) {
                              return "请求端口分配失败 (" + url + "): " + cause;
                          },
                          "分配端口失败 HTTP "};
    auto text = fetch_reply_text(config, http::Method::Post, "/api/v1/ports/allocate",
                                 allocate_body(config, config.proxies[index]), messages);
    if (!text) return fail(text.error());
    auto wire = parse_allocate_wire(*text);
    if (!wire) return fail("解析分配响应失败: " + wire.error() + "\n" + http::quote_body(*text));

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
    auto wire = lease_remote_port(config, index);
    if (!wire) return fail(wire.error());
    TOVRA_TRY(store.save(config));
    ordered_json answer = ordered_json::array();
    answer.push_back(to_json(config));
    answer.push_back(to_json(*wire));
    return answer;
}

Result<ClientConfig> release_remote_port(const ConfigStore& store, ClientConfig config,
                                         std::size_t index) {
    if (index >= config.proxies.size()) return fail(kMissingTunnel);
    ProxyRule& proxy = config.proxies[index];
    // Without a port there is nothing the platform could free, even when a lease id lingers.
    if (proxy.remote_port != 0)
        post_ignoring_outcome(config, "/api/v1/ports/release", release_body(config, proxy));
    proxy.remote_port = 0;
    proxy.lease_id.clear();
    TOVRA_TRY(store.save(config));
    return config;
}

void bind_leases(const ClientConfig& config, std::chrono::milliseconds wait) {
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t left = 0;
    };
    auto pending = std::make_shared<Pending>();
    // Each binding owns copies of what it sends, so one that outlives the wait needs nothing of
    // the caller's.
    auto shared_config = std::make_shared<const ClientConfig>(config);
    for (const ProxyRule& proxy : config.proxies) {
        if (!proxy.enabled) continue;
        {
            std::lock_guard lock(pending->mutex);
            ++pending->left;
        }
        try {
            std::thread([pending, shared_config, body = bind_body(config, proxy)] {
                post_ignoring_outcome(*shared_config, "/api/v1/ports/bind", body);
                std::lock_guard lock(pending->mutex);
                if (--pending->left == 0) pending->done.notify_all();
            }).detach();
        } catch (const std::system_error&) {  // no thread: this binding is skipped
            std::lock_guard lock(pending->mutex);
            --pending->left;
        }
    }
    std::unique_lock lock(pending->mutex);
    pending->done.wait_for(lock, wait, [&] { return pending->left == 0; });
}

}  // namespace tovra
