#include "app/autostart_commands.hpp"

#include "app/host_services.hpp"
#include "platform/autostart.hpp"
#include "platform/paths.hpp"

namespace tovra {

void register_autostart_commands(CommandTable& table) {
    table.add("get_autostart_enabled",
              [](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
                  TOVRA_TRY_ASSIGN(auto enabled, platform::autostart_enabled());
                  return ordered_json(enabled);
              });

    table.add("set_autostart_enabled",
              [](const CommandArgs& args, CommandContext& context) -> Result<ordered_json> {
                  if (args.enabled) {
                      // The entry names the program that is running now, so an autostart
                      // launch starts this copy wherever it was installed.
                      TOVRA_TRY_ASSIGN(auto exe, platform::executable_path());
                      const std::string argument =
                          context.host != nullptr ? context.host->logon_argument() : "";
                      TOVRA_TRY(platform::enable_autostart(exe, argument));
                  } else {
                      TOVRA_TRY(platform::disable_autostart());
                  }
                  return ordered_json(nullptr);
              });
}

}  // namespace tovra
