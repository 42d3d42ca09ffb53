/*
 * Runs the configuration commands through the command table with JSON text, the way a caller
 * would, and compares the answers with the file on disk. The data folder is redirected to a
 * temporary directory, so each test starts without a saved configuration. An extra probe command
 * that counts its runs joins the declared ones, which lets the tests show that a bad argument is
 * refused before the handler is entered. Beyond answers and errors, several tests check that a
 * refused or read-only command leaves the file alone.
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
    ConfigCommands() : xdg_("TOVRA_DATA_HOME", tmp_.path().string()) {
        register_config_commands(table_);
        // A probe command that declares every argument kind, so argument checks run before it.
        table_.add("probe_args",
                   [this](const CommandArgs& a, CommandContext&) -> Result<ordered_json> {
                       // The count is what proves a refusal came before the body, since an error
                       // answer alone could also come from inside it.
                       ++probe_runs_;
                       return ordered_json::array({a.proxy_index, a.enabled});
                   });
    }

    Answer run(std::string_view name, const std::string& args_json = "{}") {
        return table_.dispatch_text(name, args_json, ctx_);
    }
    fs::path config_path() const { return tmp_.path() / "com.molvek.tovra" / "client-config.json"; }
    std::string config_arg(const ClientConfig& c) {
        return "{\"config\":" + dump_compact(to_json(c)) + "}";
    }

    static std::vector<contract::Command> with_probe() {
        // This is a copy, so adding the probe leaves the program's own declaration as it was.
        auto declared = contract::commands();
        declared.push_back(
            {"probe_args",
             {contract::Arg::ProxyIndex, contract::Arg::Enabled},
             contract::Type::tuple({contract::Type::integer(), contract::Type::boolean()})});
        return declared;
    }

    // The order matters: xdg_ reads the path of tmp_ when it is constructed, so tmp_ has to come
    // first.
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
    // Each call makes a new client id because nothing has been stored in between. The last check
    // confirms that reading alone does not create the file.
    EXPECT_NE(first->client_id, second->client_id);
    EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(ConfigCommands, GetConfigMigratesAndSavesTheRetiredApiBase) {
    ClientConfig c = default_config();
    // The blanks and the upper-case host are deliberate: the old address has to be recognised in
    // spite of both. It is saved directly, not by command, so that get_config is the first command
    // to meet it.
    c.api_base = " http://LOCALHOST:9100 ";
    ASSERT_TRUE(save_config(config_path(), c));
    Answer a = run("get_config");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(parse_client_config(a.json)->api_base, default_api_base());
    // Reading the file again shows that the replacement was stored and not merely put into the
    // answer.
    EXPECT_EQ(load_config(config_path()).api_base, default_api_base());
}

TEST_F(ConfigCommands, SaveStoresExactlyWhatWasSentAndGetReadsItBack) {
    ClientConfig c = default_config();
    // The blanks around the address must survive: saving neither trims nor tidies, and the file is
    // compared byte for byte with the pretty-printed input.
    c.server_addr = "  frps.local  ";
    Answer saved = run("save_client_config", config_arg(c));
    ASSERT_TRUE(saved.ok) << saved.json;
    EXPECT_EQ(saved.json, "null");
    EXPECT_EQ(*platform::read_file(config_path()), to_pretty_json(c));
    EXPECT_EQ(*parse_client_config(run("get_config").json), c);
}

TEST_F(ConfigCommands, BlankServerAddressIsRefusedAndChangesNothing) {
    ClientConfig c = default_config();
    // A good configuration is stored first, so the later comparison can tell an untouched file
    // from one that was overwritten or removed.
    ASSERT_TRUE(run("save_client_config", config_arg(c)).ok);
    ClientConfig blank = c;
    blank.server_addr = " \t ";
    Answer a = run("save_client_config", config_arg(blank));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, "\"服务器地址不能为空\"");
    EXPECT_EQ(load_config(config_path()), c);
    // A host's line keeps the text where a caller that reads only it looks, the cause beside it.
    EXPECT_EQ(answer_line(a), R"({"err":"服务器地址不能为空","cause":"config-invalid"})");
    // With no cause to report, the key is left out altogether rather than written as null.
    EXPECT_EQ(answer_line(run("no_such_command", "{}")), R"({"err":"未知命令: no_such_command"})");
    EXPECT_EQ(answer_line(run("save_client_config", config_arg(c))), R"({"ok":null})");
}

struct ArgCase {
    const char* command;
    const char* args;
    // Searched for in the raw JSON answer, so a quote inside the message has to be given in its
    // escaped form.
    const char* must_mention;
};

// Every row gets a fixture of its own, so the run count starts at zero and the data folder has no
// configuration yet.
class ArgumentErrors : public ConfigCommands, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentErrors, FailBeforeTheBodyAndNameCommandAndKey) {
    const ArgCase& c = GetParam();
    Answer a = run(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.json.find(c.command), std::string::npos) << a.json;
    EXPECT_NE(a.json.find(c.must_mention), std::string::npos) << a.json;
    EXPECT_EQ(probe_runs_, 0);
    EXPECT_FALSE(fs::exists(config_path()));
}

// The rows cover missing keys, wrong types, values out of range and repeated keys. Nothing is
// converted to fit: "0" is no index and "true" no boolean, while -1 and 1.5 are numbers but still
// refused. Port 70000 is above the highest possible port, 65535. A long string is cut short in the
// message, which the closing ellipsis shows.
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
        // GoogleTest needs unique names, and command plus expected text is not enough: several
        // probe_args rows expect proxyIndex. The row's index keeps them apart.
        return testing::param_name(row.index,
                                   std::string(row.param.command) + "_" + row.param.must_mention);
    });

TEST_F(ConfigCommands, UnknownNamesAreCaseSensitiveAndUnknownKeysIgnored) {
    // The third name ends in a blank, so names are not trimmed before the lookup either.
    for (const char* name : {"Get_Config", "GET_CONFIG", "get_config ", "nope"}) {
        Answer a = run(name);
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.json.find(name), std::string::npos) << a.json;
    }
    Answer ok = run("probe_args", R"({"proxyIndex":2,"enabled":false,"other":{"x":1}})");
    ASSERT_TRUE(ok.ok) << ok.json;
    EXPECT_EQ(ok.json, "[2,false]");
}

TEST_F(ConfigCommands, EnsureProxyDefaultsAndPreviewWriteNothing) {
    ClientConfig empty = default_config();
    empty.proxies.clear();
    auto filled = parse_client_config(run("ensure_proxy_defaults", config_arg(empty)).json);
    ASSERT_TRUE(filled);
    ASSERT_EQ(filled->proxies.size(), 1u);
    EXPECT_EQ(filled->proxies[0], default_proxy());

    // With rules already present the command must hand the configuration back unchanged; it fills
    // in a default only for an empty list.
    ClientConfig two = default_config();
    two.proxies.push_back(two.proxies[0]);
    two.proxies[1].name = "second";
    EXPECT_EQ(*parse_client_config(run("ensure_proxy_defaults", config_arg(two)).json), two);

    Answer preview = run("preview_toml", config_arg(default_config()));
    // The factory configuration does hold one rule, yet the preview answers with a request to
    // enable at least one tunnel.
    EXPECT_EQ(preview.json, "\"请至少启用一条隧道\"");
    EXPECT_FALSE(fs::exists(config_path()));
}

}  // namespace
}  // namespace tovra
