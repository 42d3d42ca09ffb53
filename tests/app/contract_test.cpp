/*
 * Holds one declaration of commands, records and events against the code that must agree with it.
 * Command tables are compared with the declared commands in both directions, serialized records go
 * through contract::mismatch with their declared type, and the generated TypeScript and Markdown
 * are searched for exact text. mismatch gives an empty optional when a value conforms and a reason
 * otherwise, so the record and shape tests read a missing reason as success. The last test parses
 * the generated defaults back into JSON and compares them with the serialized default_config().
 */
#include "base/contract.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/application.hpp"
#include "cloud/wire.hpp"
#include "config/client_config.hpp"
#include "frpc/engine.hpp"
#include "probes/records.hpp"
#include "support/param_name.hpp"
#include "updater/progress.hpp"

namespace tovra {
namespace {

using contract::Type;

// Stands in for the desktop so that an Application can be built: opening a path reports success
// and an exit request is ignored.
class NoHost final : public HostServices {
  public:
    Status open_path(const std::string&) override { return {}; }
    void request_exit(int) override {}
};

TEST(Contract, TheApplicationHandlesExactlyTheDeclaredCommands) {
    NullEventSink events;
    NoHost host;
    Application app(events, host);
    EXPECT_EQ(app.table().contract_faults(), std::vector<std::string>{});
    // The count ties the table to contract::commands() itself, since a table can also be built
    // from a list of its own, as the next test does.
    EXPECT_EQ(app.table().names().size(), contract::commands().size());
}

TEST(Contract, AHandlerAndItsDeclarationThatDisagreeAreReported) {
    // get_it has both halves and must not be reported, declared_only lacks a handler, and
    // renamed_on_one_side, added below, lacks a declaration.
    CommandTable table({{"declared_only", {}, Type::null()}, {"get_it", {}, Type::string()}});
    table.add("get_it", [](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
        return ordered_json("x");
    });
    table.add("renamed_on_one_side",
              [](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
                  return ordered_json(nullptr);
              });
    // Whole vectors are compared, so order counts: undeclared handlers first, then declarations
    // without a handler.
    EXPECT_EQ(table.contract_faults(),
              (std::vector<std::string>{"handler without declaration: renamed_on_one_side",
                                        "declared without handler: declared_only"}));
    // The handler would succeed with null, so the failed answer comes from dispatch refusing an
    // undeclared name.
    CommandContext ctx;
    EXPECT_FALSE(table.dispatch("renamed_on_one_side", json::object(), ctx).ok);
}

// Answers are checked in checking builds only: elsewhere there is nothing to test.
#ifdef TOVRA_CHECK_CONTRACT
TEST(Contract, AnAnswerThatLeftItsDeclaredShapeIsRefused) {
    CommandTable table({{"get_status", {}, Type::of("EngineStatus")}});
    table.add("get_status", [](const CommandArgs&, CommandContext&) -> Result<ordered_json> {
        ordered_json drifted = to_json(EngineStatus{});
        // Renaming the key instead of dropping it keeps the number of fields the same, so a check
        // that merely counted them would let this through.
        drifted.erase("lastError");
        drifted["last_error"] = nullptr;
        return drifted;
    });
    CommandContext ctx;
    Answer a = table.dispatch("get_status", json::object(), ctx);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.json.find("get_status"), std::string::npos) << a.json;
    EXPECT_NE(a.json.find("lastError"), std::string::npos) << a.json;
}
#endif

// Each record the core writes, as the front-end will receive it, against its declaration.
TEST(Contract, TheCoreWritesEveryRecordAsDeclared) {
    EngineStatus running{EngineState::Connected, 42, {"a", "b"}, std::nullopt, "/opt/frpc"};
    // A copy of the running status with the error text and cause filled in, so these optional
    // fields are written both empty and set.
    EngineStatus refused = running;
    refused.last_error = "login to server failed";
    refused.last_error_cause = Cause::LoginRefused;
    UpdateCheckWire update;
    update.latest = ReleaseWire{};
    update.message = "m";
    probes::ListeningPortGroup group{"nginx", 7, {{"tcp", "0.0.0.0", 80, 7, "nginx"}}};
    // EngineStatus has two writers, to_json and to_json_text, and the text is parsed back so that
    // both face the same check. ordered_json keeps keys as written, where plain json would sort
    // them, and key order is part of the declared shape.
    const std::vector<std::pair<std::string, ordered_json>> cases = {
        {"ClientConfig", to_json(default_config())},
        {"ProxyRule", to_json(default_proxy())},
        {"EngineStatus", to_json(EngineStatus{})},
        {"EngineStatus", to_json(running)},
        {"EngineStatus", ordered_json::parse(to_json_text(running))},
        {"EngineStatus", ordered_json::parse(to_json_text(refused))},
        {"Allocation", to_json(AllocateWire{})},
        {"Announcement", to_json(AnnouncementWire{})},
        {"UpdateInfo", to_json(UpdateCheckWire{})},
        {"UpdateInfo", to_json(update)},
        {"ListeningPortGroup", probes::to_json(group)},
        {"LocalAddress", probes::to_json(probes::LocalAddress{"127.0.0.1", "lo"})},
        {"OtaProgress", updater::to_json(updater::OtaProgress{"download", 1, 2, 50, "m"})},
    };
    for (const auto& [record, value] : cases) {
        auto why = contract::mismatch(value, Type::of(record));
        // GoogleTest evaluates the streamed message only on failure, so *why is not read while the
        // optional is empty.
        EXPECT_FALSE(why) << record << ": " << *why;
    }
}

struct ShapeCase {
    const char* name;
    Type type;
    const char* value;
    bool conforms;
};

class Shapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shapes, ValuesAreCheckedAgainstTheirType) {
    const ShapeCase& c = GetParam();
    auto why = contract::mismatch(ordered_json::parse(c.value), c.type);
    // This can fail in both directions, a good value refused or a bad one accepted, so the message
    // tests why before reading it.
    EXPECT_EQ(!why.has_value(), c.conforms) << (why ? *why : "conforms");
}

// LocalAddress is a closed record, so an extra key fails, while Announcement is open and accepts
// one. Containers are checked element by element: [true,1] fails as an array of booleans because
// of its second element.
INSTANTIATE_TEST_SUITE_P(
    Cases, Shapes,
    ::testing::Values(
        ShapeCase{"record", Type::of("LocalAddress"), R"({"ip":"1","name":"n"})", true},
        ShapeCase{"record_keys_out_of_order", Type::of("LocalAddress"), R"({"name":"n","ip":"1"})",
                  false},
        ShapeCase{"record_key_missing", Type::of("LocalAddress"), R"({"ip":"1"})", false},
        ShapeCase{"closed_record_extra_key", Type::of("LocalAddress"),
                  R"({"ip":"1","name":"n","x":1})", false},
        ShapeCase{
            "open_record_extra_key", Type::of("Announcement"),
            R"({"id":1,"title":"","content":"","kind":"","linkedVersion":"","published":true,"pinned":false,"popup":false,"extra":1})",
            true},
        ShapeCase{"optional_field_left_out", Type::of("EngineStatus"),
                  R"({"status":"stopped","pid":null,"lastError":null,"frpcPath":null})", true},
        ShapeCase{"undeclared_state", Type::of("EngineStatus"),
                  R"({"status":"paused","pid":null,"lastError":null,"frpcPath":null})", false},
        ShapeCase{"integer_given_fraction", Type::integer(), "1.5", false},
        ShapeCase{"nullable", Type::nullable(Type::string()), "null", true},
        ShapeCase{"tuple_length", Type::tuple({Type::string(), Type::integer()}), R"(["a"])",
                  false},
        ShapeCase{"array_element", Type::array(Type::boolean()), "[true,1]", false}),
    [](const ::testing::TestParamInfo<ShapeCase>& row) {
        return testing::param_name(row.index, row.param.name);
    });

// The front-end's module is written from the declaration: a renamed command or event, or a
// changed field, changes the text that the checked-in copy is compared with.
TEST(Contract, TheTypeScriptFollowsTheDeclaration) {
    const std::string ts = contract::typescript_module();
    EXPECT_NE(
        ts.find("  allocate_remote_port: { args: { config: ClientConfig; proxyIndex: number }; "
                "answer: [ClientConfig, Allocation] };"),
        std::string::npos)
        << ts;
    EXPECT_NE(ts.find("export const EVENT_STATUS = 'frpc://status';"), std::string::npos);
    EXPECT_NE(ts.find("  status: 'stopped' | 'starting' | 'connected' | 'abnormal';"),
              std::string::npos);
    EXPECT_NE(ts.find("  pid: number | null;"), std::string::npos);
    EXPECT_NE(contract::markdown_list().find(
                  "| `set_autostart_enabled` | `enabled`: `boolean` | `null` |"),
              std::string::npos);
}

// The page starts from the values the core gives a new configuration: each one the generated
// module names must be the factory configuration's, and none that a build or the core makes
// (addresses, token, client id) may be fixed in it.
TEST(Contract, ThePagesDefaultsAreTheFactoryConfigurations) {
    const std::string ts = contract::typescript_module();
    const std::string head = "export const CLIENT_CONFIG_DEFAULTS";
    const auto begin = ts.find(head);
    ASSERT_NE(begin, std::string::npos) << ts;
    const auto open = ts.find("= {\n", begin);
    // If the opening brace was not found, open is npos and a search from there gives npos too, so
    // the assertion on end covers both.
    const auto end = ts.find("\n};", open);
    ASSERT_NE(end, std::string::npos);
    const ordered_json factory = to_json(default_config());
    std::size_t seen = 0;
    // The 4 is the length of "= {\n", skipped at the start and therefore also taken off the
    // length. The last line has no newline left, but getline still returns it.
    std::istringstream lines(ts.substr(open + 4, end - open - 4));
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        // A line "  port: 7," has its colon at 6, so the key is the 4 characters from 2, "port",
        // and the value starts at 8.
        const std::string key = line.substr(2, colon - 2);
        std::string value = line.substr(colon + 2);
        ASSERT_EQ(value.back(), ',') << line;
        value.pop_back();
        // JSON has no single-quoted strings, so 'tcp' becomes "tcp" before parsing; numbers and
        // booleans pass unchanged.
        if (value.front() == '\'') value = "\"" + value.substr(1, value.size() - 2) + "\"";
        ASSERT_TRUE(factory.contains(key)) << key;
        EXPECT_EQ(ordered_json::parse(value), factory[key]) << key;
        ++seen;
    }
    // The loop finds wrong values and unknown names but not a default left out; the count does
    // that.
    EXPECT_EQ(seen, factory.size() - 5)
        << "all but serverAddr, apiBase, apiToken, clientId, proxies";
}

}  // namespace
}  // namespace tovra
