#include "app/tunnel_commands.hpp"

#include "app/tunnel_control.hpp"
#include "frpc/engine.hpp"

namespace tovra {

namespace {

TunnelFields fields_of(const ProxyRule& p) {
    return {p.name, p.type, p.local_ip, p.local_port, p.remark};
}

}  // namespace

void register_tunnel_commands(CommandTable& table) {
    table.add("set_tunnel_enabled",
              [](const CommandArgs& args, CommandContext& ctx) -> Result<ordered_json> {
                  if (!ctx.engine) return fail("frpc 引擎不可用");
                  TOVRA_TRY_ASSIGN(ClientConfig config,
                                   set_tunnel_enabled({ctx.store, *ctx.engine, {}, {}},
                                                      args.proxy_index, args.enabled));
                  return to_json(config);
              });
    table.add(
        "create_tunnel", [](const CommandArgs& args, CommandContext& ctx) -> Result<ordered_json> {
            if (!ctx.engine) return fail("frpc 引擎不可用");
            TOVRA_TRY_ASSIGN(ClientConfig config, create_tunnel({ctx.store, *ctx.engine, {}, {}},
                                                                fields_of(*args.tunnel)));
            return to_json(config);
        });
    table.add("update_tunnel",
              [](const CommandArgs& args, CommandContext& ctx) -> Result<ordered_json> {
                  if (!ctx.engine) return fail("frpc 引擎不可用");
                  TOVRA_TRY_ASSIGN(ClientConfig config,
                                   update_tunnel({ctx.store, *ctx.engine, {}, {}}, args.proxy_index,
                                                 fields_of(*args.tunnel)));
                  return to_json(config);
              });
    table.add(
        "delete_tunnel", [](const CommandArgs& args, CommandContext& ctx) -> Result<ordered_json> {
            if (!ctx.engine) return fail("frpc 引擎不可用");
            TOVRA_TRY_ASSIGN(ClientConfig config,
                             delete_tunnel({ctx.store, *ctx.engine, {}, {}}, args.proxy_index));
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
