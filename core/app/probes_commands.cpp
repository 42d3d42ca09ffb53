#include "app/probes_commands.hpp"

#include "probes/listening.hpp"
#include "probes/sources.hpp"

namespace tovra {

void register_probes_commands(CommandTable& table) {
    table.add("list_listening_ports",
              [](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
                  auto ports = probes::collect_listening_ports();
                  if (!ports) return ports.failure();
                  return probes::to_json(probes::group_listening_ports(std::move(*ports)));
              });

    table.add("list_local_ips", [](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
        auto addresses = probes::collect_local_addresses();
        if (!addresses) return addresses.failure();
        return probes::to_json(*addresses);
    });
}

}  // namespace tovra
