#include "app/config_commands.hpp"

#include "base/text.hpp"
#include "config/frpc_toml.hpp"
#include "config/store.hpp"

namespace tovra {

void register_config_commands(CommandTable& table) {
    table.add("get_config", {}, [](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
        auto dir = resolve_data_dir();
        if (!dir) return fail(dir.error());
        const auto path = *dir / kConfigFileName;
        ClientConfig config = load_config(path);
        // The migrated record is returned even when saving it fails; the front-end saves it later.
        if (migrate_api_base(config)) (void)save_config(path, config);
        return to_json(config);
    });

    table.add("save_client_config", {ArgKey::Config},
              [](const CommandArgs& args, CommandContext&) -> Result<ordered_json> {
                  const ClientConfig& config = *args.config;
                  if (text::trim(config.server_addr).empty()) return fail("服务器地址不能为空");
                  auto dir = resolve_data_dir();
                  if (!dir) return fail(dir.error());
                  if (auto st = save_config(*dir / kConfigFileName, config); !st)
                      return fail(st.error());
                  return ordered_json(nullptr);
              });

    table.add("ensure_proxy_defaults", {ArgKey::Config},
              [](const CommandArgs& args, CommandContext&) -> Result<ordered_json> {
                  ClientConfig config = *args.config;
                  if (config.proxies.empty()) config.proxies.push_back(default_proxy());
                  return to_json(config);
              });

    table.add("preview_toml", {ArgKey::Config},
              [](const CommandArgs& args, CommandContext&) -> Result<ordered_json> {
                  auto toml = render_frpc_toml(*args.config);
                  if (!toml) return fail(toml.error());
                  return ordered_json(*toml);
              });
}

}  // namespace tovra
