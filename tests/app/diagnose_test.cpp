/*
 * Runs diagnose() on inputs where frpc cannot be found and checks both the list of verdicts and
 * the text made from it, including that the configured token does not appear there. Two helpers
 * are then tested on tables of cases: plausible_host_name, which judges a host by its spelling,
 * and without_secrets, which masks tokens and proxy credentials.
 */
#include "app/diagnose.hpp"

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

namespace tovra {
namespace {

TEST(Diagnose, MissingFrpcFailsFirstAndSkipsTheLoginThatNeedsIt) {
    testing::TempDir dir;
    DiagnoseInputs in;
    in.config = default_config();
    in.config.server_addr = "127.0.0.1";
    in.config.server_port = 1;  // nothing listens: no frps to log in to either way
    in.config.api_base = "http://127.0.0.1:1";
    in.config.token = "frps-secret";
    in.language = Language::Chinese;
    in.scratch_dir = dir.path();
    // The lookup is passed in as a callback, so the result does not depend on an frpc installed on
    // the test machine.
    in.find_frpc = []() -> Result<std::filesystem::path> {
        return fail("找不到 frpc 可执行文件。已尝试:\n/opt/tovra/frpc");
    };
    const Diagnosis d = diagnose(in);
    // Stops the test before checks[0] and checks[3] are indexed in a shorter list.
    ASSERT_GE(d.checks.size(), 4u);
    EXPECT_EQ(d.checks[0].check, "frpc");
    EXPECT_EQ(d.checks[0].verdict, DiagnosisVerdict::Fail);
    EXPECT_NE(d.checks[0].action.find("程序所在的文件夹"), std::string::npos);
    EXPECT_EQ(d.checks[3].check, "login");
    EXPECT_EQ(d.checks[3].verdict, DiagnosisVerdict::Skip);
    EXPECT_TRUE(d.failed());
    EXPECT_EQ(d.text.find("frps-secret"), std::string::npos);
    EXPECT_NE(d.text.find("[失败] frpc 程序: 找不到 frpc"), std::string::npos) << d.text;
}

TEST(Diagnose, HostNamesThatCannotBeLookedUpAreToldWithoutAsking) {
    struct Case {
        const char* host;
        bool plausible;
    };
    // One trailing dot is accepted, as in a fully qualified name, but an empty label in the middle
    // is not. A whole URL is refused even though it contains a host.
    for (const auto& c : std::initializer_list<Case>{{"frps.example.com", true},
                                                     {"127.0.0.1", true},
                                                     {"::1", true},
                                                     {"localhost.", true},
                                                     {"frps_host", false},
                                                     {"frps..example", false},
                                                     {"-frps.example", false},
                                                     {"frps example", false},
                                                     {"http://frps.example", false},
                                                     {"", false}})
        EXPECT_EQ(plausible_host_name(c.host), c.plausible) << c.host;
}

TEST(Diagnose, SecretsAndProxyCredentialsLeaveTheText) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const std::vector<std::string> secrets{"tok-1234", "abc", ""};
    // Each occurrence of a secret is masked, not just the first. In the last row the @ comes after
    // the host, in the path, so there are no credentials before it and the URL stays whole.
    for (const auto& c :
         std::initializer_list<Case>{{"token tok-1234 and tok-1234", "token ****** and ******"},
                                     // Too short to be told from ordinary words: left as it is.
                                     {"abc stays", "abc stays"},
                                     {"proxy http://user:pw@proxy.lan:3128 in use",
                                      "proxy http://******@proxy.lan:3128 in use"},
                                     {"http://proxy.lan:3128/a@b", "http://proxy.lan:3128/a@b"}})
        EXPECT_EQ(without_secrets(c.text, secrets), c.expected);
}

}  // namespace
}  // namespace tovra
