#include "app/diagnose_commands.hpp"

#include <ctime>
#include <mutex>

#include "app/diagnose.hpp"
#include "frpc/engine.hpp"
#include "platform/files.hpp"
#include "platform/locale.hpp"

namespace tovra {

namespace {

std::string local_time_text() {
    // std::localtime shares one buffer within the process.
    static std::mutex mutex;
    const std::time_t now = std::time(nullptr);
    std::lock_guard lock(mutex);
    const std::tm* parts = std::localtime(&now);
    char text[32] = {};
    if (parts != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", parts);
    return text;
}

}  // namespace

void register_diagnose_commands(CommandTable& table) {
    table.add("run_diagnosis", [](const CommandArgs&, CommandContext& ctx) -> Result<ordered_json> {
        // The file as it is, even one that would not load strictly: the checks say what is wrong.
        TOVRA_TRY_ASSIGN(auto config, ctx.store.load_migrated());
        TOVRA_TRY_ASSIGN(auto dir, ctx.store.data_dir());
        DiagnoseInputs in;
        in.language = chosen_language(config.language.value_or(""), platform::user_locale());
        in.config = std::move(config);
        TOVRA_TRY(platform::create_directories(dir));
        in.scratch_dir = dir;
        if (ctx.engine) in.own_frpc_pid = ctx.engine->snapshot().pid;
        in.when = local_time_text();
        return to_json(diagnose(in));
    });
}

}  // namespace tovra
