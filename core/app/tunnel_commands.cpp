#include "app/tunnel_commands.hpp"

#include "app/tunnel_control.hpp"
#include "frpc/engine.hpp"

namespace tovra {

void register_tunnel_commands(CommandTable& table) {
    table.add("set_tunnel_enabled",
              [](const CommandArgs& args, CommandContext& ctx) -> Result<ordered_json> {
                  if (!ctx.engine) return fail("frpc 引擎不可用");
                  TOVRA_TRY_ASSIGN(ClientConfig config,
                                   set_tunnel_enabled({ctx.store, *ctx.engine, {}, {}},
                                                      args.proxy_index, args.enabled));
                  return to_json(config);
              });
    // A new public port for a tunnel whose port is held by something else on the server.
    table.add("change_tunnel_port",
              [](const CommandArgs& args, CommandContext& ctx) -> Result<ordered_json> {
                  if (!ctx.engine) return fail("frpc 引擎不可用");
                  TOVRA_TRY_ASSIGN(
                      ClientConfig config,
                      change_tunnel_port({ctx.store, *ctx.engine, {}, {}}, args.proxy_index));
                  return to_json(config);
              });
    // frpc started afresh with the saved tunnels that are on (the tray's reconnect).
    table.add("reconnect_tunnels",
              [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
                  if (!ctx.engine) return fail("frpc 引擎不可用");
                  TOVRA_TRY_ASSIGN(ClientConfig config,
                                   run_saved_tunnels({ctx.store, *ctx.engine, {}, {}}, true));
                  return to_json(config);
              });
}

}  // namespace tovra
