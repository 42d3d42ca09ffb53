/*
 * Registers the commands that load, check, save and preview the client configuration. Those that
 * read or write the stored record go through the context's store; the others work only on the
 * configuration in the request and leave the store alone.
 */
#include "app/config_commands.hpp"

#include "base/text.hpp"
#include "config/frpc_toml.hpp"
#include "config/store.hpp"

namespace tovra {

void register_config_commands(CommandTable& table) {
    table.add("get_config", [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
        // Unlike the start-up reads of the cloud commands, this load also saves a migrated record.
        TOVRA_TRY_ASSIGN(ClientConfig config, ctx.store.load_and_save_migration());
        return to_json(config);
    });

    table.add("get_config_problem",
              [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
                  TOVRA_TRY_ASSIGN(auto problem, ctx.store.load_problem());
                  // Null tells the caller that there is no problem; a failure of the check itself
                  // is an error answer instead.
                  return problem ? ordered_json(*problem) : ordered_json(nullptr);
              });

    table.add("save_client_config",
              [](const CommandArgs& args, CommandContext& ctx) -> Result<ordered_json> {
                  const ClientConfig& config = *args.config;
                  // Trimming serves the check only: an address of "  " is refused, while " host "
                  // passes.
                  if (text::trim(config.server_addr).empty())
                      return fail(Cause::ConfigInvalid, "服务器地址不能为空");
                  // The record is stored exactly as received, spaces included.
                  TOVRA_TRY(ctx.store.save(config));
                  return ordered_json(nullptr);
              });

    table.add("ensure_proxy_defaults",
              [](const CommandArgs& args, CommandContext&) -> Result<ordered_json> {
                  // Works on a copy because the arguments are const. A list that already has
                  // entries comes back unchanged, and the caller must save the result itself to
                  // keep it.
                  ClientConfig config = *args.config;
                  if (config.proxies.empty()) config.proxies.push_back(default_proxy());
                  return to_json(config);
              });

    table.add("preview_toml", [](const CommandArgs& args, CommandContext&) -> Result<ordered_json> {
        TOVRA_TRY_ASSIGN(auto toml, render_frpc_toml(*args.config));
        return ordered_json(toml);
    });
}

}  // namespace tovra
