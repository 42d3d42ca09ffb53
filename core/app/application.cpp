#include "app/application.hpp"

#include "app/autostart_commands.hpp"
#include "app/cloud_commands.hpp"
#include "app/config_commands.hpp"
#include "app/diagnose_commands.hpp"
#include "app/frpc_commands.hpp"
#include "app/probes_commands.hpp"
#include "app/tunnel_commands.hpp"
#include "app/updater_commands.hpp"
#include "base/identity.hpp"
#include "base/language.hpp"
#include "cloud/leases.hpp"
#include "frpc/engine.hpp"
#include "platform/locale.hpp"
#include "probes/sources.hpp"

#include <cstdio>
#include <cstdlib>

namespace tovra {

namespace {

// Stops the program at the first event whose name or payload left the declaration, naming it, so
// a test run cannot pass over a payload the front-end would misread.
class ContractCheckingSink final : public EventSink {
  public:
    explicit ContractCheckingSink(EventSink& inner) : inner_(inner) {}
    void emit(std::string_view name, std::string payload_json) noexcept override {
        std::string why;
        if (const contract::Event* decl = contract::find_event(name); decl == nullptr) {
            why = "undeclared event";
        } else if (auto payload = parse_json_strict(payload_json); !payload) {
            why = "payload is not JSON: " + payload.error();
        } else if (auto m = contract::mismatch(*payload, decl->payload)) {
            why = *m;
        }
        if (!why.empty()) {
            std::fprintf(stderr, "event %.*s breaks the contract: %s\n",
                         static_cast<int>(name.size()), name.data(), why.c_str());
            std::abort();
        }
        inner_.emit(name, std::move(payload_json));
    }

  private:
    EventSink& inner_;
};

}  // namespace

void Application::AlertTap::emit(std::string_view name, std::string payload_json) noexcept {
    if (name == contract::kEventTunnels || name == contract::kEventStatus) {
        try {
            alerts_.feed(name, payload_json);
        } catch (...) {
            // An alert is never worth an event: the page gets its state regardless.
        }
    }
    inner_.emit(name, std::move(payload_json));
}

Application::Application(EventSink& host_events, HostServices& host) {
    alert_tap_ = std::make_unique<AlertTap>(check_contract_events(host_events), alerts_);
    EventSink& events = *alert_tap_;
    ctx_.events = &events;
    // The setting is read only when an alert is due, from the saved configuration.
    alerts_.set_enabled([this] {
        auto config = ctx_.store.load();
        return !config || config->desktop_alerts;
    });
    alerts_.set_language([this] { return language(); });
    // No window is open until a host says one is (the console counts its page's event streams).
    alerts_.set_window_hidden(true);
    update_language();
    ctx_.host = &host;
    // Whoever saved (a page's intent, a switch, a re-lease, a reload, a restore), every page and
    // tray learns the saved record; the language it names is spoken at once.
    ctx_.store.on_saved([this](const ClientConfig& config, std::uint64_t revision) {
        ordered_json payload = ordered_json::object();
        payload["revision"] = revision;
        payload["config"] = to_json(config);
        ctx_.events->emit(contract::kEventConfigChanged, dump_compact(payload));
        update_language();
    });
    EngineHooks hooks;
    hooks.bind_leases = [](const ClientConfig& config) { bind_leases(config); };
    hooks.bind_lease = [](const ClientConfig& config, const ProxyRule& proxy) {
        return bind_lease(config, proxy);
    };
    hooks.lease_port = [](ClientConfig& config, std::size_t index) {
        return lease_remote_port(config, index);
    };
    hooks.local_service_up = [](const std::string& addr) { return probes::is_listening(addr); };
    ctx_.engine = std::make_shared<FrpcEngine>(events, std::move(hooks), ctx_.store);
    table_.add("get_app_version", [](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
        return ordered_json(std::string(identity::kVersion));
    });
    table_.add("get_system_language",
               [](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
                   return ordered_json(
                       std::string(language_code(language_for_locale(platform::user_locale()))));
               });
    register_config_commands(table_);
    register_cloud_commands(table_);
    register_frpc_commands(table_);
    register_tunnel_commands(table_);
    register_probes_commands(table_);
    register_diagnose_commands(table_);
    register_autostart_commands(table_);
    register_updater_commands(table_);
}

EventSink& Application::check_contract_events(EventSink& events) {
#ifdef TOVRA_CHECK_CONTRACT
    checked_events_ = std::make_unique<ContractCheckingSink>(events);
    return *checked_events_;
#else
    return events;
#endif
}

// The engine's threads may outlive the host's event sink; from here on they emit nothing.
Application::~Application() {
    network_watch_.reset();
    network_reconnect_.reset();
    ctx_.store.on_saved({});
    ctx_.engine->close_events();
}

std::vector<std::string> Application::watch_network(const NetworkWatchStart& start) {
    if (network_watch_) return network_watch_->gaps();
    network_reconnect_ = std::make_unique<NetworkReconnect>(
        [engine = ctx_.engine](bool resumed) { engine->reconnect_now(resumed); });
    network_watch_ = start(
        [reconnect = network_reconnect_.get()](platform::NetworkEvent e) { reconnect->notify(e); });
    return network_watch_ ? network_watch_->gaps() : std::vector<std::string>{};
}

Answer Application::run(std::string_view name, const json& args) {
    Answer answer = table_.dispatch(name, args, ctx_);
    ctx_.engine->poll_soon();
    return answer;
}

Answer Application::run_text(std::string_view name, std::string_view args_json) {
    Answer answer = table_.dispatch_text(name, args_json, ctx_);
    ctx_.engine->poll_soon();
    return answer;
}

void Application::on_language_changed(std::function<void(Language)> listener) {
    std::lock_guard lock(language_mutex_);
    language_listener_ = std::move(listener);
}

void Application::update_language() {
    auto config = ctx_.store.load();
    const Language now = chosen_language(config && config->language ? *config->language : "",
                                         platform::user_locale());
    if (language_.exchange(now) == now) return;
    std::function<void(Language)> listener;
    {
        std::lock_guard lock(language_mutex_);
        listener = language_listener_;
    }
    if (listener) listener(now);
}

void Application::set_window_open(bool open) {
    ctx_.engine->set_watched(open);
    alerts_.set_window_hidden(!open);
}

void Application::shutdown() {
    // A running update download ends too (removing its partial file), so quitting does not wait
    // for it.
    (void)table_.dispatch("cancel_app_update", json::object(), ctx_);
    ctx_.engine->stop();
}

}  // namespace tovra
