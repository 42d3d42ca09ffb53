#include "app/frpc_commands.hpp"

#include "config/store.hpp"
#include "frpc/discovery.hpp"
#include "frpc/engine.hpp"
#include "platform/files.hpp"

namespace tovra {

namespace {

// A failing action returns at TOVRA_TRY, so its error becomes the answer and no snapshot is taken.
Result<ordered_json> with_engine(CommandContext& ctx,
                                 const std::function<Status(FrpcEngine&)>& action) {
    // The host always creates the engine; a missing one is a wiring fault, not a user error.
    if (!ctx.engine) return fail("frpc 引擎不可用");
    TOVRA_TRY(action(*ctx.engine));
    return to_json(ctx.engine->snapshot());
}

// Opens a folder for the user. Where the host cannot open it (no file manager, say), the answer
// says where the folder is, so the user can go there another way (and copy the path).
Status open_folder(CommandContext& ctx, const std::string& folder) {
    const std::string where = "\n文件夹位置: " + folder;
    if (ctx.host == nullptr) return fail("无法打开文件夹。" + where);
    if (auto st = ctx.host->open_path(folder); !st) return fail(st.error() + where);
    return {};
}

}  // namespace

void register_frpc_commands(CommandTable& table) {
    table.add("start_engine",
              [](const CommandArgs& args, CommandContext& ctx) -> Result<ordered_json> {
                  return with_engine(ctx, [&](FrpcEngine& e) { return e.start(*args.config); });
              });
    table.add("stop_engine", [](const CommandArgs&, CommandContext& ctx) {
        return with_engine(ctx, [](FrpcEngine& e) -> Status {
            e.stop();
            return {};
        });
    });
    table.add("get_engine_status", [](const CommandArgs&, CommandContext& ctx) {
        return with_engine(ctx, [](FrpcEngine&) -> Status { return {}; });
    });
    // Brings a running frpc to the configuration (a reload when only the tunnels changed).
    table.add("apply_engine_config",
              [](const CommandArgs& args, CommandContext& ctx) -> Result<ordered_json> {
                  return with_engine(ctx, [&](FrpcEngine& e) { return e.apply(*args.config); });
              });
    // Starts a restart that waits for its back-off now.
    table.add("retry_engine", [](const CommandArgs&, CommandContext& ctx) {
        return with_engine(ctx, [](FrpcEngine& e) -> Status {
            e.retry_now();
            return {};
        });
    });
    table.add("get_tunnel_status",
              [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
                  if (!ctx.engine) return fail("frpc 引擎不可用");
                  return to_json(ctx.engine->tunnels());
              });

    // The frpc a start would run: the one the settings name, else the one discovery finds.
    table.add(
        "resolve_frpc_path", [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
            auto saved = ctx.store.load_checked();
            const ClientConfig config = saved ? *saved : ClientConfig{};
            TOVRA_TRY_ASSIGN(auto exe, frpc_program(config, [] { return find_frpc_executable(); }));
            return ordered_json(path_text(exe));
        });
    // The folder a user's own frpc belongs in: the program's own, searched first (the data
    // folder is not searched at all).
    table.add("open_frpc_folder",
              [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
                  const CandidateBases bases = default_candidate_bases();
                  if (!bases.exe_dir) return fail("无法确定程序所在的文件夹");
                  TOVRA_TRY(open_folder(ctx, path_text(*bases.exe_dir)));
                  return ordered_json(nullptr);
              });
    table.add("get_working_dir",
              [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
                  TOVRA_TRY_ASSIGN(auto dir, ctx.store.data_dir());
                  return ordered_json(path_text(dir));
              });
    table.add("open_working_dir",
              [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
                  TOVRA_TRY_ASSIGN(auto dir, ctx.store.data_dir());
                  TOVRA_TRY(platform::create_directories(dir));
                  TOVRA_TRY(open_folder(ctx, path_text(dir)));
                  return ordered_json(nullptr);
              });
}

}  // namespace tovra
