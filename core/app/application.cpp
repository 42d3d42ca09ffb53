#include "app/application.hpp"

#include "app/identity.hpp"
#include "config/commands.hpp"

namespace tovra {

Application::Application(EventSink& events, Shell& shell) {
    ctx_.events = &events;
    ctx_.shell = &shell;
    table_.add("get_app_version", {}, [](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
        return ordered_json(std::string(identity::kVersion));
    });
    register_config_commands(table_);
}

Application::~Application() = default;

void Application::shutdown() {}

}  // namespace tovra
