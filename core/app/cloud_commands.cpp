/*
 * Registers the commands that deal with the platform. The port commands work on the configuration
 * sent with the request, while the reads load the stored one; all of them reach the store through
 * the command context. An error from a call is returned as it is, and the dispatcher turns it into
 * the answer.
 */
#include "app/cloud_commands.hpp"

#include "base/identity.hpp"
#include "cloud/announcements.hpp"
#include "cloud/leases.hpp"
#include "cloud/update_check.hpp"
#include "config/store.hpp"

namespace tovra {

void register_cloud_commands(CommandTable& table) {
    // Dereferencing args.config relies on this command's declaration listing that argument:
    // read_args fills the optional only for declared keys and refuses the request when one is
    // missing.
    table.add("allocate_remote_port",
              [](const CommandArgs& args, CommandContext& ctx) -> Result<ordered_json> {
                  return allocate_remote_port(ctx.store, *args.config, args.proxy_index);
              });

    table.add("release_remote_port",
              [](const CommandArgs& args, CommandContext& ctx) -> Result<ordered_json> {
                  TOVRA_TRY_ASSIGN(ClientConfig config,
                                   release_remote_port(ctx.store, *args.config, args.proxy_index));
                  return to_json(config);
              });

    // The two reads below use the stored configuration (migrated, not saved): they run at
    // start-up, before the front-end has sent anything.
    table.add("fetch_announcements",
              [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
                  TOVRA_TRY_ASSIGN(auto config, ctx.store.load_migrated());
                  TOVRA_TRY_ASSIGN(auto list, fetch_announcements(config));
                  // Starts as an explicit array, so an empty list answers [] rather than null.
                  ordered_json answer = ordered_json::array();
                  for (const AnnouncementWire& item : list) answer.push_back(to_json(item));
                  return answer;
              });

    table.add("check_app_update",
              [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
                  TOVRA_TRY_ASSIGN(auto config, ctx.store.load_migrated());
                  TOVRA_TRY_ASSIGN(auto wire, check_for_update(config, identity::kVersion));
                  return to_json(wire);
              });
}

}  // namespace tovra
