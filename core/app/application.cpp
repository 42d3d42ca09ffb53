#include "app/application.hpp"

#include "app/autostart_commands.hpp"
#include "app/identity.hpp"
#include "cloud/commands.hpp"
#include "cloud/leases.hpp"
#include "config/commands.hpp"
#include "frpc/commands.hpp"
#include "frpc/engine.hpp"
#include "probes/commands.hpp"
#include "updater/commands.hpp"

namespace tovra {

Application::Application(EventSink& events, Shell& shell) {
    ctx_.events = &events;
    ctx_.shell = &shell;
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
