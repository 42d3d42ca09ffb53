// An update download that trickles for minutes must hold up nothing else, must end when the user
// calls it off, and must leave no partial installer behind, also after a kill.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "app/application.hpp"
#include "app/command_executor.hpp"
#include "support/stub_server.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NoHost final : public HostServices {
  public:
    Status open_path(const std::string&) override { return {}; }
    void request_exit(int) override {}
};

// A platform that offers a release and then sends its installer a byte at a time, for as long as
// the client keeps reading.
testing::StubServer::Handler trickling_platform(std::atomic<bool>& closing) {
    return [&closing](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/api/v1/updates/check") {
            res.set_content(
                R"({"update_available":true,"current_version":"0.1.5","latest":{"id":5,)"
                R"("version":"9.0","file_name":"tovra-setup.sh","file_size":1048576,)"
                R"("sha256":"0000000000000000000000000000000000000000000000000000000000000000"}})",
                "application/json");
            return;
        }
        res.set_chunked_content_provider("application/octet-stream",
                                         [&closing](std::size_t, httplib::DataSink& sink) {
                                             if (closing.load()) return false;
                                             std::this_thread::sleep_for(50ms);
                                             return sink.write("x", 1);
                                         });
    };
}

std::future<Answer> submit(CommandExecutor& executor, const std::string& name,
                           const std::string& args = "{}") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    executor.submit(name, args, [promise](Answer a) { promise->set_value(std::move(a)); });
    return future;
}

TEST(UpdateLane, TricklingDownloadHoldsUpNothingAndEndsWhenCalledOff) {
    testing::TempDir tmp;
    const fs::path runtime = tmp.path() / "run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    testing::ScopedEnv data("TOVRA_DATA_HOME", (tmp.path() / "data").string());
    testing::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());

    // What a killed download left behind goes at the next start; the rest of the folder stays.
    const fs::path folder = runtime / "tovra-ota";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::ofstream(folder / "tovra-setup.sh.part") << "half";
    std::ofstream(folder / "ota.log") << "earlier\n";

    std::atomic<bool> closing{false};
    testing::StubServer platform(trickling_platform(closing));
    NullEventSink events;
    NoHost host;
    Application app(events, host);
    EXPECT_FALSE(fs::exists(folder / "tovra-setup.sh.part"));
    EXPECT_TRUE(fs::exists(folder / "ota.log"));

    ClientConfig config = default_config();
    config.api_base = platform.base();
    const std::string config_args = dump_compact(json{{"config", to_json(config)}});
    ASSERT_TRUE(app.run_text("save_client_config", config_args).ok);

    CommandExecutor executor(
        [&app](const std::string& n, const std::string& a) { return app.run_text(n, a); });
    auto update = submit(executor, "apply_app_update");
    const fs::path partial = folder / "tovra-setup.sh.part";
    for (int i = 0; i < 200 && !(fs::exists(partial) && fs::file_size(partial) > 0); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(partial)) << "the download is under way";

    for (const char* name : {"save_client_config", "get_engine_status", "get_config"}) {
        auto quick = submit(executor, name, config_args);
        ASSERT_EQ(quick.wait_for(5s), std::future_status::ready)
            << name << " waits for the download";
        EXPECT_TRUE(quick.get().ok) << name;
    }
    EXPECT_EQ(update.wait_for(0ms), std::future_status::timeout);

    EXPECT_EQ(submit(executor, "cancel_app_update").get().json, "null");
    ASSERT_EQ(update.wait_for(5s), std::future_status::ready)
        << "the download ends when called off";
    Answer answer = update.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, "\"已取消下载更新\"");
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(folder / "tovra-setup.sh"));

    // Quitting calls a running download off as well, so the host need not wait for it.
    auto again = submit(executor, "apply_app_update");
    for (int i = 0; i < 200 && !fs::exists(partial); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(partial));
    app.shutdown();
    ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(again.get().json, "\"已取消下载更新\"");
    EXPECT_FALSE(fs::exists(partial));
    closing.store(true);
    EXPECT_TRUE(executor.stop(10s));
}

}  // namespace
}  // namespace tovra
