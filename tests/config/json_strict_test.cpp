// The one strict JSON reader: nesting depth, repeated keys and short descriptions of values.
#include <gtest/gtest.h>

#include "base/json_strict.hpp"

namespace tovra {
namespace {

// Wraps the number 1 in `depth` copies of the opening and closing text, so nested(2, "[", "]")
// gives [[1]]. The number in the middle adds no level. Space is reserved up front because some
// cases are very long.
std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
    std::string out;
    out.reserve(depth * (open.size() + close.size()) + 1);
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += "1";
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
}

TEST(StrictJson, NestingIsLimitedAndDeepInputFailsQuietly) {
    // Built from the constant, so changing the limit does not break the expected message.
    const std::string too_deep = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    struct Case {
        const char* label;
        std::string text;
        bool ok;
    } cases[] = {
        {"arrays at the limit", nested(kMaxJsonDepth, "[", "]"), true},
        {"objects at the limit", nested(kMaxJsonDepth, "{\"a\":", "}"), true},
        {"one array too deep", nested(kMaxJsonDepth + 1, "[", "]"), false},
        {"one object too deep", nested(kMaxJsonDepth + 1, "{\"a\":", "}"), false},
        // The attack: a request line 150,000 levels deep.
        {"150000 levels", nested(150000, "[", "]"), false},
        {"deep inside a request",
         R"({"cmd":"allocate_remote_port","args":{"proxyIndex":)" + nested(90000, "[", "]") + "}}",
         false},
    };
    // Both readers must keep the same limit. Input far beyond it has to come back as an ordinary
    // error; a reader that recursed without a limit could exhaust the stack and end the whole test
    // program.
    for (const auto& c : cases) {
        auto strict = parse_json_strict(c.text);
        auto noting = parse_json_noting_repeats(c.text);
        EXPECT_EQ(strict.ok(), c.ok) << c.label;
        EXPECT_EQ(noting.ok(), c.ok) << c.label;
        if (!c.ok) {
            EXPECT_EQ(strict.error(), too_deep) << c.label;
        }
    }
}

// The same text goes through both readers: the strict one refuses it, and the other parses it and
// reports where the repeat was. The second `name` holds nested containers, which must be passed
// over without disturbing the value or the path.
TEST(StrictJson, RepeatedKeysAreRefusedOrReportedWithTheirPlace) {
    const std::string text =
        R"({"cmd":"save","args":{"config":{"proxies":[{"name":"a","name":{"x":[1,{"y":2}]}}]}}})";
    auto strict = parse_json_strict(text);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), "duplicate field `name`");

    auto noting = parse_json_noting_repeats(text);
    ASSERT_TRUE(noting) << noting.error();
    ASSERT_TRUE(noting->repeated);
    // The path leads to the object that contains the repeat and leaves out the key itself. An
    // array element appears as an empty string, not as its index.
    EXPECT_EQ(noting->repeated->path, (std::vector<std::string>{"args", "config", "proxies", ""}));
    EXPECT_EQ(noting->repeated->key, "name");
    EXPECT_EQ(noting->value["args"]["config"]["proxies"][0]["name"], "a")
        << "the first value stays";

    // `b` occurs twice but in two different objects, so it is no repeat: keys are compared within
    // one object only.
    auto plain = parse_json_noting_repeats(R"({"a":{"b":1},"c":[{"b":2}]})");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->repeated);
}

TEST(StrictJson, BriefDescriptionsStayShort) {
    // Strings keep their quotes, so "0" can be told from the number 0, and are cut after 48 bytes
    // with the ellipsis outside the quotes. Arrays and objects are named only by kind, whatever
    // they contain.
    const std::pair<json, std::string> cases[] = {
        {json(-1), "-1"},
        {json(1.5), "1.5"},
        {json(true), "true"},
        {json(nullptr), "null"},
        {json("0"), "\"0\""},
        {json(std::string(60, 'x')), "\"" + std::string(48, 'x') + "\"…"},
        // Never cut inside a character: 47 x and then a three-byte one that would straddle 48.
        {json(std::string(47, 'x') + "隧道隧道隧道隧道隧道隧道隧道隧道"),
         "\"" + std::string(47, 'x') + "\"…"},
        {json::array({1, 2}), "an array"},
        {json::object({{"a", 1}}), "an object"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(brief_json(value), expected);
}

}  // namespace
}  // namespace tovra
