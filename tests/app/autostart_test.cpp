/*
 * Tests the login autostart entry at two levels: directly through the platform functions and
 * through the JSON commands a caller sends. The fixture points XDG_CONFIG_HOME and HOME into a
 * temporary directory, so entries land there and not in the user's own settings. Tests switch the
 * entry on or write one by hand, then read back the file, the reported state or the answer. That
 * one desktop file carries the state from step to step.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/autostart_commands.hpp"
#include "platform/autostart.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// tmp_ has to stay declared before the two environment overrides: members are initialised in
// declaration order, and both overrides read its path.
class Autostart : public ::testing::Test {
  protected:
    Autostart()
        : config_home_("XDG_CONFIG_HOME", (tmp_.path() / "config").string()),
          home_("HOME", (tmp_.path() / "home").string()) {
        register_autostart_commands(table_);
    }

    fs::path entry() const { return tmp_.path() / "config" / "autostart" / "TOVRA.desktop"; }
    std::string entry_text() const { return platform::read_file(entry()).value(); }
    void write_entry(const std::string& text) const {
        fs::create_directories(entry().parent_path());
        // The temporary stream closes at the end of this statement, so the text is written out
        // before anyone reads it. A second call replaces the earlier text.
        std::ofstream(entry()) << text;
    }
    std::string exec_line() const {
        const std::string text = entry_text();
        const auto at = text.find("\nExec=");
        if (at == std::string::npos) return {};
        // Six is the length of the newline plus "Exec=". In "[Desktop Entry]\nExec=/x\n" the match
        // is at 15 and the next newline at 23, so two characters are taken from 21. Without a
        // closing newline the count is huge and substr stops at the end of the text.
        return text.substr(at + 6, text.find('\n', at + 1) - at - 6);
    }
    Answer run(std::string_view name, const std::string& args_json = "{}") {
        return table_.dispatch_text(name, args_json, ctx_);
    }

    TempDir tmp_;
    ScopedEnv config_home_;
    ScopedEnv home_;
    CommandTable table_;
    CommandContext ctx_;
};

// The entry must start the program by exactly this path, whatever characters it holds, and stay a
// file that the desktop's own validator accepts.
TEST_F(Autostart, ExecLineQuotesAndEscapesThePath) {
    struct Case {
        std::string path;
        std::string exec;
    };
    // Quoted values are escaped twice: a quote, dollar sign or backtick gets a backslash, and the
    // file format then doubles that backslash. A single backslash in the path therefore ends as
    // four. A percent sign starts a field code, so it is doubled whether or not the value is
    // quoted.
    const std::vector<Case> cases = {
        {"/opt/tovra/bin/tovra", "/opt/tovra/bin/tovra"},
        {"/home/用户/应用/tovra", "/home/用户/应用/tovra"},
        {"/home/a b/tovra", "\"/home/a b/tovra\""},
        {"/srv/100%/tovra", "/srv/100%%/tovra"},
        {"/srv/it's/tovra", "\"/srv/it's/tovra\""},
        {"/srv/a\"b/$HOME/`x`/tovra", R"("/srv/a\\"b/\\$HOME/\\`x\\`/tovra")"},
        {"/srv/back\\slash/tovra", R"("/srv/back\\\\slash/tovra")"},
        {"/srv/50% (new)/tovra", "\"/srv/50%% (new)/tovra\""},
    };
    const bool have_validator = std::system("command -v desktop-file-validate >/dev/null") == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(platform::enable_autostart(c.path));
        EXPECT_EQ(exec_line(), c.exec);
        if (have_validator) {
            const std::string cmd = "desktop-file-validate '" + entry().string() + "'";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << entry_text();
        }
    }
}

TEST_F(Autostart, RefusesPathsAnEntryCannotCarry) {
    EXPECT_FALSE(platform::enable_autostart("relative/tovra"));
    // The entry is a line-based file, so a newline inside the path would end the Exec value early.
    EXPECT_FALSE(platform::enable_autostart("/srv/line\nbreak/tovra"));
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(Autostart, ActiveUnlessTheDesktopWouldSkipIt) {
    struct Case {
        const char* text;
        bool active;
    };
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=/x\n", true},
        {"[Desktop Entry]\nExec=/x\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=/x\nHidden = true\r\n", false},
        {"[Desktop Entry]\nExec=/x\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=true\n", true},
        // Keys of other groups, and comments, do not count.
        {"[Desktop Entry]\nExec=/x\n[Desktop Action hide]\nHidden=true\n", true},
        {"[Desktop Entry]\n#Hidden=true\nExec=/x\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_entry(c.text);
        auto enabled = platform::autostart_enabled();
        // The result answers two questions: whether the state could be read, and then what it is.
        // Testing the result alone would also pass for an entry that is off.
        ASSERT_TRUE(enabled) << enabled.error();
        EXPECT_EQ(*enabled, c.active);
    }
}

TEST_F(Autostart, CommandsSwitchOneEntryForThisProgram) {
    Answer a = run("get_autostart_enabled");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "false");

    // The second round switches on what is already on and must give the same answer.
    for (int i = 0; i < 2; ++i) {
        a = run("set_autostart_enabled", R"({"enabled":true})");
        ASSERT_TRUE(a.ok) << a.json;
        EXPECT_EQ(a.json, "null");
    }
    EXPECT_EQ(run("get_autostart_enabled").json, "true");
    // One entry and no temporary leftovers, naming the running program itself.
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(entry().parent_path())) files.push_back(e.path());
    EXPECT_EQ(files, std::vector<fs::path>{entry()});
    // The comparison uses the raw path, so it holds where the test program's own path needs no
    // quoting and has no percent sign.
    EXPECT_EQ(exec_line(), platform::executable_path()->string());

    a = run("set_autostart_enabled", R"({"enabled":false})");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(run("get_autostart_enabled").json, "false");
    // Switching off what is already off is no error.
    EXPECT_TRUE(run("set_autostart_enabled", R"({"enabled":false})").ok);
}

TEST_F(Autostart, BadArgumentChangesNothing) {
    Answer a = run("set_autostart_enabled", R"({"enabled":"true"})");
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.json.find("enabled"), std::string::npos) << a.json;
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(Autostart, RelativeConfigHomeFallsBackToHome) {
    // Replaces the absolute value set by the fixture. The XDG rules have programs ignore a
    // relative path here, which leaves .config under HOME.
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    ASSERT_TRUE(platform::enable_autostart("/opt/tovra/tovra"));
    EXPECT_TRUE(fs::exists(tmp_.path() / "home" / ".config" / "autostart" / "TOVRA.desktop"));
    EXPECT_TRUE(*platform::autostart_enabled());
}

TEST_F(Autostart, FailureCarriesTheSystemMessage) {
    // The autostart folder's place is taken by a plain file.
    fs::create_directories(tmp_.path() / "config");
    std::ofstream(tmp_.path() / "config" / "autostart") << "x";
    Answer a = run("set_autostart_enabled", R"({"enabled":true})");
    EXPECT_FALSE(a.ok);
    // The expected wording is taken from os_error_text because the system's text for an error
    // varies with platform and language.
    EXPECT_NE(a.json.find(platform::os_error_text(ENOTDIR)), std::string::npos) << a.json;
    // No entry can exist there, which is an ordinary "off".
    EXPECT_EQ(run("get_autostart_enabled").json, "false");
}

}  // namespace
}  // namespace tovra
