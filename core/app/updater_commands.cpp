/*
 * Registers the commands that apply an update and cancel one. apply_app_update fills an
 * UpdateEnvironment with callbacks for configuration, check, download, progress, engine stop,
 * launch and exit, then leaves the sequence to updater::apply_app_update. The two commands share
 * one atomic flag, held by a shared_ptr that both handlers copy, so it lives as long as either of
 * them.
 */
#include "app/updater_commands.hpp"

#include "base/contract.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/identity.hpp"
#include "cloud/update_check.hpp"
#include "config/store.hpp"
#include "frpc/engine.hpp"
#include "platform/paths.hpp"
#include "updater/apply.hpp"
#include "updater/handover.hpp"

namespace tovra {

void register_updater_commands(CommandTable& table) {
    // A download cut off by a kill left its partial file behind; a new start clears it away.
    if (auto root = platform::private_runtime_dir()) updater::remove_partial_downloads(*root);

    // Set by the update dialog's cancel, read by the download that runs on its own lane.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    table.add("cancel_app_update",
              [cancel](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
                  cancel->store(true);
                  return ordered_json(nullptr);
              });
    table.add("apply_app_update",
              [cancel](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
                  // Clears a cancel left from an earlier attempt, which would otherwise still read
                  // as true in this one. It has to come before the update begins.
                  cancel->store(false);
                  updater::UpdateEnvironment env;
                  // The store is copied into the callback, whereas the progress and stop callbacks
                  // refer to ctx and so must not be called after this handler returns.
                  env.load_config = [store = ctx.store] { return store.load_migrated(); };
                  env.check = [](const ClientConfig& c) {
                      return check_for_update(c, identity::kVersion);
                  };
                  env.download = [](const ClientConfig& c, std::string_view path,
                                    const DownloadHandlers& h) { return download(c, path, h); };
                  env.progress = [&ctx](const updater::OtaProgress& p) {
                      if (ctx.events)
                          ctx.events->emit(contract::kEventOtaProgress,
                                           dump_compact(updater::to_json(p)));
                  };
                  env.stop_engine = [&ctx] {
                      if (ctx.engine) ctx.engine->stop();
                  };
                  env.cancelled = [cancel] { return cancel->load(); };
                  env.executable_path = [] { return platform::executable_path(); };
                  env.launch = [](const std::filesystem::path& script) {
                      return updater::launch_handover_script(script);
                  };
                  // The detached thread can outlive this call, so it takes a copy of the host
                  // pointer and not a reference to ctx. The wait runs on that thread, which lets
                  // schedule_exit return at once; the host must still exist 1200 ms later.
                  env.schedule_exit = [host = ctx.host] {
                      std::thread([host] {
                          std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                          if (host) host->request_exit(0);
                      }).detach();
                  };
                  // Without a private directory the command fails here, before any update step has
                  // run.
                  TOVRA_TRY_ASSIGN(auto private_root, platform::private_runtime_dir());
                  env.temp_dir = private_root;
                  env.pid = updater::current_pid();
                  TOVRA_TRY_ASSIGN(auto message, updater::apply_app_update(env));
                  return ordered_json(message);
              });
}

}  // namespace tovra
