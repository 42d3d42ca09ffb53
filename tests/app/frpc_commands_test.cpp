#include "app/frpc_commands.hpp"

#include <gtest/gtest.h>

#include "base/build_config.hpp"
#include "frpc/discovery.hpp"
#include "frpc/helpers.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;

class RecordingHost final : public HostServices {
  public:
    Status open_path(const std::string& target) override {
        // The target is noted before the refusal, so a refused open still counts as one that
        // reached the host.
        opened.push_back(target);
        if (refuse) return fail("no file manager");
        return {};
    }
    void request_exit(int) override {}
    std::vector<std::string> opened;
    bool refuse = false;
};

// Member order matters here: xdg builds its value from tmp, and ctx keeps the address of host, so
// both must come after what they use. The table is filled in the constructor body, once all
// members exist.
struct Commands : ::testing::Test {
    Commands() { register_frpc_commands(table); }
    Answer run(std::string_view name) { return table.dispatch(name, json::object(), ctx); }

    testing::TempDir tmp;
    testing::ScopedEnv xdg{"TOVRA_DATA_HOME", (tmp.path() / "数据").string()};
    CommandTable table;
    RecordingHost host;
    CommandContext ctx{nullptr, nullptr, &host};
};

TEST_F(Commands, WorkingDirIsShownWithoutCreatingItAndOpenedThroughTheHost) {
    const fs::path dir = tmp.path() / "数据" / "com.molvek.tovra";
    Answer shown = run("get_working_dir");
    EXPECT_EQ(shown.json, dump_compact(json(dir.string())));
    EXPECT_FALSE(fs::exists(dir));

    Answer opened = run("open_working_dir");
    EXPECT_TRUE(opened.ok);
    EXPECT_EQ(opened.json, "null");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(host.opened, std::vector<std::string>{dir.string()});

    // A host that cannot open it: the answer says where the folder is, to go there another way.
    host.refuse = true;
    EXPECT_EQ(run("open_working_dir").json,
              dump_compact(json("no file manager\n文件夹位置: " + dir.string())));
}

// A user's own frpc belongs beside the program, which discovery searches first; the data folder
// is not searched, so offering it would send the user to the wrong place.
TEST_F(Commands, FrpcFolderIsTheProgramsOwnNotTheDataFolder) {
    Answer opened = run("open_frpc_folder");
    ASSERT_TRUE(opened.ok) << opened.json;
    const auto exe = platform::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(host.opened, std::vector<std::string>{exe->parent_path().string()});
    EXPECT_EQ(host.opened.front(),
              frpc_candidates(default_candidate_bases()).front().parent_path());
}

TEST_F(Commands, DataDirectoryErrorsReachBothCommands) {
    // This guard covers the same variable as the fixture's xdg. It is destroyed at the end of the
    // test body, before the fixture's own.
    testing::ScopedEnv no_override("TOVRA_DATA_HOME", std::nullopt);
    testing::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    testing::ScopedEnv no_home("HOME", std::nullopt);
    for (const char* name : {"get_working_dir", "open_working_dir"}) {
        Answer a = run(name);
        EXPECT_FALSE(a.ok) << name;
        EXPECT_NE(a.json.find("无法获取应用数据目录: "), std::string::npos) << a.json;
    }
    // The missing folder has to be noticed before the host is called, or an open would be recorded
    // here.
    EXPECT_TRUE(host.opened.empty());
}

TEST_F(Commands, ResolveFindsTheRealFrpcOfTheSourceTree) {
    // Nothing named frpc sits beside the test program (the stand-in has its own name), so a
    // development build finds the frp release installed in its source tree.
    ASSERT_NE(build::kDevSourceDir[0], '\0') << "the tests run in a development build";
    const fs::path real = fs::path(build::kDevSourceDir) / "build" / "frp" / "bin" / "frpc";
    ASSERT_TRUE(fs::is_regular_file(real)) << real << ": run scripts/install-frp.sh";
    Answer a = run("resolve_frpc_path");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(json::parse(a.json).get<std::string>(), real.string());
}

}  // namespace
}  // namespace tovra
