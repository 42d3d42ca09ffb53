#include "app/application.hpp"

#include "app/autostart_commands.hpp"
#include "base/identity.hpp"
#include "app/cloud_commands.hpp"
#include "cloud/leases.hpp"
#include "app/config_commands.hpp"
#include "app/frpc_commands.hpp"
#include "frpc/engine.hpp"
#include "app/probes_commands.hpp"
#include "app/updater_commands.hpp"

namespace tovra {

Application::Application(EventSink& events, HostServices& host) {
    ctx_.events = &events;
    ctx_.host = &host;
    EngineHooks hooks;
    hooks.bind_leases = [](const ClientConfig& config) { bind_leases(config); };
    ctx_.engine = std::make_shared<FrpcEngine>(events, std::move(hooks));
    table_.add("get_app_version", {}, [](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
        return ordered_json(std::string(identity::kVersion));
    });
    register_config_commands(table_);
    register_cloud_commands(table_);
    register_frpc_commands(table_);
    register_probes_commands(table_);
    register_autostart_commands(table_);
    register_updater_commands(table_);
}

// The engine's threads may outlive the host's event sink; from here on they emit nothing.
Application::~Application() { ctx_.engine->close_events(); }

void Application::shutdown() { ctx_.engine->stop(); }

}  // namespace tovra
