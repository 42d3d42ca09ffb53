#include "app/autostart_commands.hpp"

#include "platform/autostart.hpp"
#include "platform/paths.hpp"

namespace tovra {

void register_autostart_commands(CommandTable& table) {
    table.add("get_autostart_enabled",
              [](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
                  auto enabled = platform::autostart_enabled();
                  if (!enabled) return enabled.failure();
                  return ordered_json(*enabled);
              });

    table.add("set_autostart_enabled",
              [](const CommandArgs& args, CommandContext&) -> Result<ordered_json> {
                  if (args.enabled) {
                      // The entry names the program that is running now, so an autostart
                      // launch starts this copy wherever it was installed.
                      auto exe = platform::executable_path();
                      if (!exe) return exe.failure();
                      if (auto st = platform::enable_autostart(*exe); !st) return st.failure();
                  } else {
                      if (auto st = platform::disable_autostart(); !st) return st.failure();
                  }
                  return ordered_json(nullptr);
              });
}

}  // namespace tovra
