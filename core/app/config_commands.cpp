#include "app/config_commands.hpp"

#include "base/text.hpp"
#include "config/frpc_toml.hpp"
#include "config/store.hpp"
#include "platform/paths.hpp"

namespace tovra {

namespace {

// The rules every saved record keeps, whoever sends it.
Status settings_problem(const ClientConfig& config) {
    if (text::trim(config.server_addr).empty())
        return fail(Cause::ConfigInvalid, "服务器地址不能为空");
    if (config.server_port == 0)
        return fail(Cause::ConfigInvalid, "服务器端口应在 1 到 65535 之间");
    return {};
}

}  // namespace

void register_config_commands(CommandTable& table) {
    table.add("get_config", [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
        TOVRA_TRY_ASSIGN(ClientConfig config, ctx.store.load_and_save_migration());
        return to_json(config);
    });

    table.add("get_config_problem",
              [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
                  TOVRA_TRY_ASSIGN(auto problem, ctx.store.problem());
                  if (!problem) return ordered_json(nullptr);
                  ordered_json out = ordered_json::object();
                  out["text"] = problem->text;
                  out["file"] = problem->file;
                  out["backup"] = problem->backup;
                  return out;
              });

    table.add("restore_config",
              [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
                  TOVRA_TRY_ASSIGN(ClientConfig config, ctx.store.restore());
                  return to_json(config);
              });

    table.add("reset_config", [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
        TOVRA_TRY_ASSIGN(ClientConfig config, ctx.store.reset());
        return to_json(config);
    });

    table.add("open_config_file",
              [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
                  TOVRA_TRY_ASSIGN(auto path, ctx.store.file());
                  if (ctx.host == nullptr) return fail("无法打开配置文件");
                  TOVRA_TRY(ctx.host->open_path(platform::path_to_utf8_lossy(path)));
                  return ordered_json(nullptr);
              });

    table.add("save_client_config",
              [](const CommandArgs& args, CommandContext& ctx) -> Result<ordered_json> {
                  const ClientConfig& config = *args.config;
                  TOVRA_TRY(settings_problem(config));
                  // The record is stored exactly as received, spaces included.
                  TOVRA_TRY(ctx.store.save(config));
                  return ordered_json(nullptr);
              });

    table.add("save_settings",
              [](const CommandArgs& args, CommandContext& ctx) -> Result<ordered_json> {
                  TOVRA_TRY_ASSIGN(ClientConfig saved, ctx.store.load_checked_migrated());
                  json merged = json::parse(to_json(saved).dump());
                  for (auto it = args.settings.begin(); it != args.settings.end(); ++it)
                      merged[it.key()] = it.value();
                  auto config = client_config_from_json(merged);
                  if (!config)
                      return fail(Cause::ConfigInvalid,
                                  "命令 save_settings 的参数 settings 无效: " + config.error());
                  // A server address is a host: the spaces typed around it are not part of it.
                  if (args.settings.contains("serverAddr"))
                      config->server_addr = std::string(text::trim(config->server_addr));
                  TOVRA_TRY(settings_problem(*config));
                  TOVRA_TRY(ctx.store.save(*config));
                  return to_json(*config);
              });

    table.add("ensure_proxy_defaults",
              [](const CommandArgs& args, CommandContext&) -> Result<ordered_json> {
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
