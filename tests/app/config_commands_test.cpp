/*
 * Drives the configuration commands the way a host does, with JSON text in and an Answer out, and
 * then looks at the file they leave behind. The fixture gives each test a data folder of its own
 * and a command table holding the real commands and a counting probe. A test can therefore check
 * the answer, the bytes on disk and whether a command body was reached at all. Saving, argument
 * checks, partial settings and recovery from a broken file are covered this way.
 */
#include <gtest/gtest.h>

#include "app/config_commands.hpp"
#include "config/store.hpp"
#include "platform/files.hpp"
#include "support/param_name.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class ConfigCommands : public ::testing::Test {
  protected:
    // The temporary folder is declared before xdg_, so its path exists when the variable is set
    // from it. The body runs after the members are built, so the table is ready to take the
    // commands.
    ConfigCommands() : xdg_("TOVRA_DATA_HOME", tmp_.path().string()) {
        register_config_commands(table_);
        // A probe command that declares every argument kind, so argument checks run before it.
        table_.add("probe_args",
                   [this](const CommandArgs& a, CommandContext&) -> Result<ordered_json> {
                       // Counts the runs, so a test can tell a call refused at its arguments from
                       // one that reached the body.
                       ++probe_runs_;
                       return ordered_json::array({a.proxy_index, a.enabled});
                   });
    }

    // Takes raw text rather than a parsed object, so a repeated key reaches the dispatcher just as
    // it was written.
    Answer run(std::string_view name, const std::string& args_json = "{}") {
        return table_.dispatch_text(name, args_json, ctx_);
    }
    fs::path config_path() const { return tmp_.path() / "com.molvek.tovra" / "client-config.json"; }
    std::string config_arg(const ClientConfig& c) {
        return "{\"config\":" + dump_compact(to_json(c)) + "}";
    }

    // The table is built from this list, so the probe has its declaration before the constructor
    // adds its body under the same name. It is static because it runs while the fixture's members
    // are still being built.
    static std::vector<contract::Command> with_probe() {
        auto declared = contract::commands();
        declared.push_back(
            {"probe_args",
             {contract::Arg::ProxyIndex, contract::Arg::Enabled},
             contract::Type::tuple({contract::Type::integer(), contract::Type::boolean()})});
        return declared;
    }

    // The order of these members matters: xdg_ reads the path of tmp_ when built, and is destroyed
    // before the folder is.
    TempDir tmp_;
    ScopedEnv xdg_;
    CommandTable table_{with_probe()};
    CommandContext ctx_;
    int probe_runs_ = 0;
};

TEST_F(ConfigCommands, GetConfigWithoutFileGivesFreshFactoryConfigs) {
    Answer a = run("get_config");
    Answer b = run("get_config");
    ASSERT_TRUE(a.ok) << a.json;
    auto first = parse_client_config(a.json);
    auto second = parse_client_config(b.json);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->proxies.size(), 1u);
    // Different ids show that each call makes a new configuration, and the missing file shows that
    // neither was saved by being read.
    EXPECT_NE(first->client_id, second->client_id);
    EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(ConfigCommands, GetConfigMigratesAndSavesTheRetiredApiBase) {
    ClientConfig c = default_config();
    // Blanks around it and capitals in the host: the retired address must be recognised in this
    // form too.
    c.api_base = " http://LOCALHOST:9100 ";
    ASSERT_TRUE(save_config(config_path(), c));
    Answer a = run("get_config");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(parse_client_config(a.json)->api_base, default_api_base());
    // Read from the file, not from the answer, to show that the replaced address was also written
    // back.
    EXPECT_EQ(load_config(config_path()).api_base, default_api_base());
}

TEST_F(ConfigCommands, SaveStoresExactlyWhatWasSentAndGetReadsItBack) {
    ClientConfig c = default_config();
    // The blanks are meant to survive: this command stores the record as sent, while save_settings
    // trims the same field, as a later test shows.
    c.server_addr = "  frps.local  ";
    Answer saved = run("save_client_config", config_arg(c));
    ASSERT_TRUE(saved.ok) << saved.json;
    EXPECT_EQ(saved.json, "null");
    // Compares the file's bytes, so a change in layout or key order fails here even when the
    // values are equal.
    EXPECT_EQ(*platform::read_file(config_path()), to_pretty_json(c));
    EXPECT_EQ(*parse_client_config(run("get_config").json), c);
}

TEST_F(ConfigCommands, BlankServerAddressIsRefusedAndChangesNothing) {
    ClientConfig c = default_config();
    ASSERT_TRUE(run("save_client_config", config_arg(c)).ok);
    ClientConfig blank = c;
    // A space and a tab, so a check for an empty string alone would let it through.
    blank.server_addr = " \t ";
    Answer a = run("save_client_config", config_arg(blank));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, "\"服务器地址不能为空\"");
    EXPECT_EQ(load_config(config_path()), c);
    // A host's line keeps the text where a caller that reads only it looks, the cause beside it.
    EXPECT_EQ(answer_line(a), R"({"err":"服务器地址不能为空","cause":"config-invalid"})");
    // This refusal has no cause, and the line then leaves the key out instead of sending an empty
    // one.
    EXPECT_EQ(answer_line(run("no_such_command", "{}")), R"({"err":"未知命令: no_such_command"})");
    // The answer's JSON is placed in the line as it is, so null stays a null and does not become a
    // string.
    EXPECT_EQ(answer_line(run("save_client_config", config_arg(c))), R"({"ok":null})");
}

// One bad call: the command, its arguments as raw text, and a piece of text the error must
// contain. The search runs over the answer's JSON, so a quote inside that text has to be written
// in its escaped form.
struct ArgCase {
    const char* command;
    const char* args;
    const char* must_mention;
};

// Adds nothing of its own; it gives the fixture above a parameter, which TEST_P needs.
class ArgumentErrors : public ConfigCommands, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentErrors, FailBeforeTheBodyAndNameCommandAndKey) {
    const ArgCase& c = GetParam();
    Answer a = run(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.json.find(c.command), std::string::npos) << a.json;
    EXPECT_NE(a.json.find(c.must_mention), std::string::npos) << a.json;
    // For the probe rows a zero count shows that the body was not reached; for the save rows the
    // missing file shows that nothing was written.
    EXPECT_EQ(probe_runs_, 0);
    EXPECT_FALSE(fs::exists(config_path()));
}

// The rows cover a missing argument, a wrong type, a value out of range, a repeated key and a key
// the command does not accept. New argument rules can be tested by adding a row here, as long as
// the expected refusal leaves no file.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentErrors,
    ::testing::Values(
        ArgCase{"save_client_config", "{}", "config"},
        ArgCase{"save_client_config", R"({"config":{"serverPort":7000}})", "serverAddr"},
        ArgCase{"save_client_config",
                R"({"config":{"serverAddr":"a","serverAddr":"b","serverPort":1}})", "serverAddr"},
        ArgCase{"save_client_config", R"({"config":{"serverAddr":"a","serverPort":70000}})",
                "config"},
        ArgCase{"preview_toml", R"({"config":[]})", "config"},
        // Intents carry only what they change: the tunnels and the client id are the core's.
        ArgCase{"save_settings", R"({"settings":{"proxies":[]}})", "proxies"},
        ArgCase{"save_settings", R"({"settings":{"clientId":"x"}})", "clientId"},
        ArgCase{"save_settings", R"({"settings":"dark"})", "settings"},
        ArgCase{"probe_args", R"({"proxyIndex":-1,"enabled":true})", "proxyIndex"},
        ArgCase{"probe_args", R"({"proxyIndex":1.5,"enabled":true})", "proxyIndex"},
        ArgCase{"probe_args", R"({"proxyIndex":"0","enabled":true})", "proxyIndex"},
        ArgCase{"probe_args", R"({"proxyIndex":0,"enabled":"true"})", "enabled"},
        ArgCase{"probe_args", R"({"proxyIndex":0})", "enabled"},
        // A repeated key names the argument it sits in.
        ArgCase{"probe_args", R"({"proxyIndex":1,"proxyIndex":2,"enabled":true})",
                "的参数 proxyIndex 无效: duplicate field `proxyIndex`"},
        ArgCase{"save_client_config",
                R"({"config":{"proxies":[{"name":"a","name":"b"}],"serverAddr":"a"}})",
                "的参数 config 无效: duplicate field `name`"},
        // A wrong-typed value is described, never printed whole.
        ArgCase{"probe_args", R"({"proxyIndex":[[[[[[[[1]]]]]]]],"enabled":true})",
                "实际为 an array"},
        ArgCase{
            "probe_args",
            R"({"proxyIndex":0,"enabled":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\"…"}),
    [](const ::testing::TestParamInfo<ArgCase>& row) {
        // Several rows share both command and text, such as probe_args with proxyIndex, so the
        // index goes in to tell them apart; gtest does not accept two tests of the same name.
        return testing::param_name(row.index,
                                   std::string(row.param.command) + "_" + row.param.must_mention);
    });

// A settings intent changes the fields it names and nothing else, by the rules of the saved
// record, and answers what was saved.
TEST_F(ConfigCommands, SaveSettingsChangesOnlyWhatItNamesAndAnswersTheSavedRecord) {
    ClientConfig c = default_config();
    // A name and port unlike the defaults, so a settings save that rebuilt the tunnels from
    // defaults would show.
    c.proxies[0].name = "web";
    c.proxies[0].remote_port = 6001;
    ASSERT_TRUE(run("save_client_config", config_arg(c)).ok);

    Answer a =
        run("save_settings", R"({"settings":{"theme":"dark","serverAddr":"  frps.local "}})");
    ASSERT_TRUE(a.ok) << a.json;
    ClientConfig want = c;
    want.theme = "dark";
    // The intent sent two blanks before the address and one after; the saved value has neither.
    want.server_addr = "frps.local";
    EXPECT_EQ(*parse_client_config(a.json), want);
    EXPECT_EQ(load_config(config_path()), want);

    struct Refused {
        const char* settings;
        const char* says;
    };
    // Three ways to be refused: a port sent as text, a port of 0 and a blank address. The cause is
    // the same for all three, and the text tells them apart.
    for (const Refused& r : {Refused{R"({"serverPort":"7000"})", "serverPort"},
                             Refused{R"({"serverPort":0})", "服务器端口"},
                             Refused{R"({"serverAddr":" "})", "服务器地址不能为空"}}) {
        Answer no = run("save_settings", std::string(R"({"settings":)") + r.settings + "}");
        EXPECT_FALSE(no.ok) << r.settings;
        EXPECT_NE(no.json.find(r.says), std::string::npos) << no.json;
        EXPECT_EQ(no.cause, "config-invalid") << r.settings;
    }
    // Checked after the loop, so a change left by one of the three refused intents is caught here.
    EXPECT_EQ(load_config(config_path()), want) << "a refused intent changes nothing";
}

// A file broken by hand is never replaced by a save (a theme change, say); 恢复 brings the last
// saved tunnels back and 使用默认配置 starts over, each keeping the broken file.
TEST_F(ConfigCommands, ABrokenFileRefusesEverySaveUntilTheUserChooses) {
    ClientConfig c = default_config();
    c.proxies[0].name = "nas";
    ASSERT_TRUE(run("save_client_config", config_arg(c)).ok);
    // A comma after the complete record makes the file unreadable while the rest of the text stays
    // as saved, like a slip made while editing by hand.
    const std::string broken = *platform::read_file(config_path()) + ",";
    ASSERT_TRUE(platform::write_file_atomic(config_path(), broken));

    ASSERT_TRUE(run("get_config").ok) << "the window still opens";
    Answer theme = run("save_settings", R"({"settings":{"theme":"dark"}})");
    EXPECT_FALSE(theme.ok);
    EXPECT_EQ(theme.cause, "config-unreadable");
    EXPECT_NE(theme.json.find(config_path().string()), std::string::npos) << theme.json;
    // The refused save must leave the bytes alone, the user's slip included, so that the file can
    // still be mended by hand.
    EXPECT_EQ(*platform::read_file(config_path()), broken);

    // The answer names both the broken file and the copy to restore from, so a page can show the
    // user where each one is.
    auto problem = json::parse(run("get_config_problem").json);
    EXPECT_EQ(problem["file"], config_path().string());
    EXPECT_EQ(problem["backup"], config_path().string() + ".bak");

    Answer restored = run("restore_config");
    ASSERT_TRUE(restored.ok) << restored.json;
    // The tunnel named nas comes back, which the defaults would not give, so this is the saved
    // copy and not a fresh start.
    EXPECT_EQ(parse_client_config(restored.json)->proxies, c.proxies);
    EXPECT_EQ(run("get_config_problem").json, "null");
    EXPECT_TRUE(run("save_settings", R"({"settings":{"theme":"dark"}})").ok);

    // Broken a second time with the same bytes, since the restore and the save after it left a
    // good file.
    ASSERT_TRUE(platform::write_file_atomic(config_path(), broken));
    Answer reset = run("reset_config");
    ASSERT_TRUE(reset.ok) << reset.json;
    // Default tunnels this time: a reset must not fall back on the backup that still holds nas.
    EXPECT_EQ(parse_client_config(reset.json)->proxies, default_config().proxies);
    // The restore set aside one broken file and the reset another. Both held the same bytes, so
    // the two numbered copies must equal `broken`, and the second must not have overwritten the
    // first.
    for (const char* kept : {".bak.1", ".bak.2"}) {
        fs::path p = config_path();
        p += kept;
        EXPECT_EQ(*platform::read_file(p), broken) << kept;
    }
}

TEST_F(ConfigCommands, UnknownNamesAreCaseSensitiveAndUnknownKeysIgnored) {
    // The name with a blank at its end is refused too: names are neither trimmed nor changed in
    // case before they are looked up.
    for (const char* name : {"Get_Config", "GET_CONFIG", "get_config ", "nope"}) {
        Answer a = run(name);
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.json.find(name), std::string::npos) << a.json;
    }
    // The extra key holds an object, and even so it is passed over. The probe answers its two
    // arguments in a fixed order, hence 2 before false.
    Answer ok = run("probe_args", R"({"proxyIndex":2,"enabled":false,"other":{"x":1}})");
    ASSERT_TRUE(ok.ok) << ok.json;
    EXPECT_EQ(ok.json, "[2,false]");
}

TEST_F(ConfigCommands, EnsureProxyDefaultsAndPreviewWriteNothing) {
    ClientConfig empty = default_config();
    // With no tunnel at all the command must add one default tunnel; the two-tunnel record below
    // has to come back unchanged.
    empty.proxies.clear();
    auto filled = parse_client_config(run("ensure_proxy_defaults", config_arg(empty)).json);
    ASSERT_TRUE(filled);
    ASSERT_EQ(filled->proxies.size(), 1u);
    EXPECT_EQ(filled->proxies[0], default_proxy());

    ClientConfig two = default_config();
    two.proxies.push_back(two.proxies[0]);
    two.proxies[1].name = "second";
    EXPECT_EQ(*parse_client_config(run("ensure_proxy_defaults", config_arg(two)).json), two);

    // The default tunnel is switched off, so there is nothing to preview and the answer is the
    // request to enable a tunnel.
    Answer preview = run("preview_toml", config_arg(default_config()));
    EXPECT_EQ(preview.json, "\"请至少启用一条隧道\"");
    // Checked last, so it covers the calls to both commands in this test.
    EXPECT_FALSE(fs::exists(config_path()));
}

}  // namespace
}  // namespace tovra
