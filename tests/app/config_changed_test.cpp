// Every save, whatever its cause, reaches every page as config://changed with the saved record
// and a revision one higher than the last.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/application.hpp"
#include "config/store.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Application needs a host to be built; nothing in this test depends on what the host does.
class NoHost final : public HostServices {
  public:
    Status open_path(const std::string&) override { return {}; }
    void request_exit(int) override {}
};

class Recorder final : public EventSink {
  public:
    void emit(std::string_view name, std::string payload) noexcept override {
        if (name != contract::kEventConfigChanged) return;
        std::lock_guard lock(mutex_);
        changes_.push_back(json::parse(payload));
    }
    std::vector<json> changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }

  private:
    std::mutex mutex_;
    std::vector<json> changes_;
};

TEST(ConfigChanged, EverySaveFromAnyCauseIsAnnouncedWithTheSavedRecord) {
    TempDir tmp;
    // Set before the Application is built, so that its files land in the temporary folder.
    ScopedEnv home("TOVRA_DATA_HOME", tmp.path().string());
    Recorder events;
    NoHost host;
    Application app(events, host);

    ClientConfig c = default_config();
    c.proxies[0].name = "web";
    c.proxies[0].enabled = true;
    ASSERT_TRUE(
        app.run("save_client_config", json{{"config", json::parse(dump_compact(to_json(c)))}}).ok);
    ASSERT_TRUE(app.run("save_settings", json{{"settings", {{"language", "en"}}}}).ok);
    EXPECT_EQ(app.language(), Language::English) << "the language saved is spoken at once";
    // The same language again: the record does not change, so this save must add neither an event
    // nor a revision.
    ASSERT_TRUE(app.run("save_settings", json{{"settings", {{"language", "en"}}}}).ok);
    // A switch saves too (off needs no platform nor frpc).
    auto off = app.run("set_tunnel_enabled", json{{"proxyIndex", 0u}, {"enabled", false}});
    ASSERT_TRUE(off.ok) << off.json;
    const auto path = tmp.path() / "com.molvek.tovra" / "client-config.json";
    // Written straight to the disk, past the application, so it raises no event itself. A lone
    // brace cannot be parsed, which gives restore_config something to repair.
    ASSERT_TRUE(platform::write_file_atomic(path, "{"));
    ASSERT_TRUE(app.run("restore_config", json::object()).ok);
    ASSERT_TRUE(app.run("save_settings", json{{"settings", {{"theme", "dark"}}}}).ok)
        << "restored: saves work again";

    const auto changes = events.changes();
    // Six commands that save, five events: tunnels, language, switch, restore and theme; the
    // repeated language is the one left out.
    ASSERT_EQ(changes.size(), 5u) << "a save of the same bytes is no change";
    // Revisions run from 1 at index 0 to 5 at index 4, without a gap for the repeated save.
    for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i]["revision"], i + 1) << i;
    EXPECT_EQ(changes[0]["config"]["proxies"][0]["name"], "web");
    EXPECT_EQ(changes[1]["config"]["language"], "en");
    EXPECT_EQ(changes[2]["config"]["proxies"][0]["enabled"], false);
    // The restore must bring back the state after the switch, with the tunnel off, not the one
    // before it.
    EXPECT_EQ(changes[3]["config"], changes[2]["config"]) << "the restored copy is the last save";
    EXPECT_EQ(changes[4]["config"]["theme"], "dark");
}

}  // namespace
}  // namespace tovra
