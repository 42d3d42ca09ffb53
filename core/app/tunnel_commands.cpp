/*
 * Registers the tunnel commands as handlers that turn the arguments into one call of a tunnel
 * control function and answer with the resulting configuration as JSON. Handlers that reach frpc
 * first require an engine, because the control struct holds a reference to it. The switch and its
 * cancel command share one flag.
 */
#include "app/tunnel_commands.hpp"

#include <atomic>
#include <memory>

#include "app/tunnel_control.hpp"
#include "frpc/engine.hpp"

namespace tovra {

namespace {

// The braces fill TunnelFields by position, and four of its five members are strings, so a swapped
// pair would still compile. Port and switch are not copied, so a caller cannot set them this way.
TunnelFields fields_of(const ProxyRule& p) {
    return {p.name, p.type, p.local_ip, p.local_port, p.remark};
}

}  // namespace

void register_tunnel_commands(CommandTable& table) {
    // Set by the switch's 取消 (on the stop lane, so it is heard while a switch waits on the
    // platform); cleared once the switch it meant has ended.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Holds the shared pointer by value, because the handlers run after this function has
    // returned.
    const auto cancelled = [cancel] { return cancel->load(); };
    table.add("cancel_tunnel_switch",
              [cancel](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
                  cancel->store(true);
                  return ordered_json(nullptr);
              });
    table.add(
        "set_tunnel_enabled",
        [cancel, cancelled](const CommandArgs& args, CommandContext& ctx) -> Result<ordered_json> {
            if (!ctx.engine) return fail("frpc 引擎不可用");
            // The two empty members select lease_remote_port and give_back_lease; the fifth passes
            // the cancel check on to the lease.
            auto config = set_tunnel_enabled({ctx.store, *ctx.engine, {}, {}, cancelled},
                                             args.proxy_index, args.enabled);
            // Comes before the failure check, so a failed or cancelled switch clears the flag too;
            // left true, it would call off the next one.
            cancel->store(false);
            if (!config) return config.failure();
            return to_json(*config);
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
    // Later tunnels move down by one: after deleting index 1 of three, the old index 2 is 1, so
    // callers must take indexes from the answer.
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
                  // With true, a running frpc is stopped before it is started again, provided some
                  // tunnel is on; false would only apply the configuration to it.
                  TOVRA_TRY_ASSIGN(ClientConfig config,
                                   run_saved_tunnels({ctx.store, *ctx.engine, {}, {}}, true));
                  return to_json(config);
              });
}

}  // namespace tovra
