#include "frpc_choice.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "config/store.hpp"
#include "frpc/discovery.hpp"
#include "frpc/version.hpp"
#include "platform/paths.hpp"

namespace tovra::cli {

namespace fs = std::filesystem;

namespace {

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

int choose_frpc_program(const std::string& path) {
    ConfigStore store;
    // A file that cannot be read is never replaced by a save; the user mends it first.
    auto config = store.load_checked();
    if (!config) {
        say(config.error());
        return 1;
    }
    const std::string_view typed = text::trim(path);
    std::string note;
    if (typed.empty()) {
        config->frpc_program.reset();
        note = "frpc 程序已恢复为 TOVRA 自带或找到的 frpc";
    } else {
        std::error_code ec;
        fs::path program = fs::absolute(platform::path_from_utf8(std::string(typed)), ec);
        if (ec || !fs::is_regular_file(program, ec)) {
            say("找不到所选的 frpc 程序: " + std::string(typed));
            return 1;
        }
        auto version = probe_frpc_version(program);
        if (!version) {
            say(version.error());
            return 1;
        }
        config->frpc_program = path_text(program);
        note = "frpc 程序已设为 " + *config->frpc_program + "（frpc " + version->text() + "）";
        if (support_of(*version) == FrpcSupport::Untested)
            note += "\n注意: frpc " + version->text() + " 不在已测试的范围内（" +
                    kOldestTestedFrpc.text() + " 至 " + newest_tested_frpc().text() + "）";
    }
    if (auto st = store.save(*config); !st) {
        say(st.error());
        return 1;
    }
    say(note + "\n下次启动 frpc 时生效");
    return 0;
}

}  // namespace tovra::cli
