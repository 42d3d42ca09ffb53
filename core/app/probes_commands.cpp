/*
 * Registers two commands that read the machine's listening ports and local addresses afresh on
 * each call; a failed collection is answered as the command's error.
 */
#include "app/probes_commands.hpp"

#include "probes/listening.hpp"
#include "probes/sources.hpp"

namespace tovra {

void register_probes_commands(CommandTable& table) {
    table.add("list_listening_ports",
              [](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
                  TOVRA_TRY_ASSIGN(auto ports, probes::collect_listening_ports());
                  // The flat list is moved into the grouping, so ports must not be used
                  // afterwards.
                  return probes::to_json(probes::group_listening_ports(std::move(ports)));
              });

    table.add("list_local_ips", [](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
        TOVRA_TRY_ASSIGN(auto addresses, probes::collect_local_addresses());
        return probes::to_json(addresses);
    });
}

}  // namespace tovra
