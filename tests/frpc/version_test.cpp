/*
 * Checks how a program is recognised as frpc and how its release is judged: the text it answers is
 * parsed, the release is classed as too old, tested or untested, and a real process is run with -v
 * to get that text. Log lines that merely echo a status poll are told apart from the rest as well.
 * The probe tests write shell scripts into a temporary directory and run them in place of frpc.
 * The cache test passes in its own probe function, which reads the file instead of running it and
 * counts how often it is asked.
 */
#include "frpc/version.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frpc/helpers.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A failure becomes an empty optional, so it compares unequal to any expected version instead of
// being dereferenced. The cause and the error text are lost here, so tests that care about them
// look at the Result itself.
std::optional<FrpcVersion> got(const Result<FrpcVersion>& r) {
    if (!r.ok()) return std::nullopt;
    return *r;
}

TEST(FrpcVersionText, OnlyABareReleaseNumberCountsAsFrp) {
    // Blank space around the number and a leading "v" are tolerated, so "  v0.71.0\r\n" gives
    // 0.71.0. The rest of the answer must be three numbers and nothing more: a suffix, a second
    // line or an empty part as in "0..3" yields no version.
    const struct {
        std::string_view answer;
        std::optional<FrpcVersion> version;
    } cases[] = {
        {"0.52.3\n", FrpcVersion{0, 52, 3}},
        {"  v0.71.0\r\n", FrpcVersion{0, 71, 0}},
        {"1.0.12", FrpcVersion{1, 0, 12}},
        {"frpc version 0.30.0", std::nullopt},
        {"0.52", std::nullopt},
        {"0.52.3-rc1", std::nullopt},
        {"0.52.3\nsomething else", std::nullopt},
        {"0..3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.answer));
        EXPECT_EQ(parse_frpc_version(c.answer), c.version);
    }
}

TEST(FrpcVersionSupport, FromTheFirstTomlReleaseTestedUpToThePinnedOne) {
    const FrpcVersion pinned = newest_tested_frpc();
    ASSERT_GE(pinned, kOldestTestedFrpc) << "the pinned release is read from the build";
    // There are two lower bounds: 0.51.3 is refused as too old, while 0.52.0 is merely untested.
    // The upper rows are computed from the pinned release, so they move with the build; the fixed
    // 0.65.0 row needs a pin no lower than that.
    const struct {
        FrpcVersion version;
        FrpcSupport support;
    } cases[] = {
        {{0, 51, 3}, FrpcSupport::TooOld},
        {{0, 52, 0}, FrpcSupport::Untested},
        {{0, 52, 3}, FrpcSupport::Tested},
        {{0, 65, 0}, FrpcSupport::Tested},
        {pinned, FrpcSupport::Tested},
        {{pinned.major, pinned.minor, pinned.patch + 1}, FrpcSupport::Untested},
        {{pinned.major + 1, 0, 0}, FrpcSupport::Untested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.text());
        EXPECT_EQ(support_of(c.version), c.support);
    }
}

// The lines each release writes for one GET /api/status, as they come from frpc.
TEST(StatusPollEcho, EveryReleaseOfTheRangeIsRecognisedAndNothingElse) {
    // The formats differ in date separator, source path, letter case and the colon after
    // "request". The phrase alone is not enough: the last row lacks the time, level and source
    // before it, and the proxy row carries it inside a later bracket.
    const struct {
        std::string_view release;
        std::string_view line;
        bool echo;
    } cases[] = {
        {"0.52.3", "2027/01/04 13:23:56 [I] [admin_api.go:140] Http request [/api/status]", true},
        {"0.52.3", "2027/01/04 13:23:56 [I] [admin_api.go:142] Http response [/api/status]", true},
        {"0.58.1",
         "2027-01-04 13:23:56.368 [I] [client/admin_api.go:168] Http request [/api/status]", true},
        {"0.61.1",
         "2027-01-04 13:23:56.368 [I] [client/admin_api.go:170] Http response [/api/status]", true},
        {"0.65.0",
         "2027-01-04 13:23:56.372 [I] [client/admin_api.go:168] http request [/api/status]", true},
        {"0.65.0",
         "2027-01-04 13:23:56.372 [I] [client/admin_api.go:170] http response [/api/status]", true},
        {"0.68.0",
         "2027-01-04 13:23:56.368 [I] [http/middleware.go:35] http request: [/api/status]", true},
        {"0.71.0",
         "2027-01-04 13:24:05.380 [I] [http/middleware.go:38] http response [/api/status]: code "
         "[200]",
         true},
        // The reload is rare and worth keeping; so is every line that only mentions the path.
        {"0.52.3", "2027/01/04 13:23:56 [I] [admin_api.go:51] api request [/api/reload]", false},
        {"0.65.0", "2027-01-04 13:23:56.386 [I] [client/admin_api.go:79] api request [/api/reload]",
         false},
        {"0.71.0",
         "2027-01-04 13:24:05.394 [I] [http/middleware.go:38] http response [/api/reload]: code "
         "[200]",
         false},
        {"0.71.0",
         "2027-01-04 13:24:05.394 [W] [proxy/proxy.go:1] [a] [http request [/api/status]] start "
         "error: port unavailable",
         false},
        {"any", "http request: [/api/status]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.release) + ": " + std::string(c.line));
        EXPECT_EQ(is_status_poll_echo(c.line), c.echo);
    }
}

class FrpcVersionProbe : public ::testing::Test {
  protected:
    // Each call takes the next number (frpc1, frpc2), so a later script never overwrites an
    // earlier one within the same test.
    fs::path script(const std::string& body) {
        return testing::write_script(dir_.path() / ("frpc" + std::to_string(++n_)), body);
    }
    testing::TempDir dir_;
    int n_ = 0;
};

TEST_F(FrpcVersionProbe, ReadsTheReleaseAndNamesWhatIsWrongWithAnyOtherProgram) {
    // The script prints its number only when the first argument is -v, so this also proves which
    // argument the probe passes.
    ASSERT_EQ(got(probe_frpc_version(script("[ \"$1\" = -v ] && echo 0.52.3"))),
              (FrpcVersion{0, 52, 3}));
    // frpc's own stand-in answers as the pinned release, so every test that runs it passes.
    ASSERT_EQ(got(probe_frpc_version(testing::standin_path())), newest_tested_frpc());

    const struct {
        std::string name;
        std::string body;
        std::vector<std::string> said;
    } cases[] = {
        {"a release before TOML", "echo 0.51.3", {"0.51.3", "0.52.0", "版本过旧"}},
        {"a foreign version line", "echo 'frpc version 0.30.0'", {"frpc version 0.30.0", "0.52.0"}},
        {"silent and ends", "exit 0", {"没有给出版本号", "0.52.0"}},
        {"silent and hangs", "exec sleep 30", {"没有回答 -v", "0.52.0"}},
        {"hands its output to a child that outlives it",
         "sleep 5 & exit 0",
         {"没有回答 -v", "0.52.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path program = script(c.body);
        const auto began = std::chrono::steady_clock::now();
        // Both sleeps, 30 s and 5 s, outlast the 3 s bound. In the child case the shell ends at
        // once but the child keeps the output open, so a probe that waited for the end of the
        // output would take 5 s and fail here.
        auto found = probe_frpc_version(program, std::chrono::milliseconds(500));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3))
            << "a program that never answers costs the time-out, not its life";
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.cause(), Cause::FrpcUnsupported);
        EXPECT_THAT(found.error(), HasSubstr(program.string()));
        for (const auto& s : c.said) EXPECT_THAT(found.error(), HasSubstr(s));
    }

    // The body would answer a supported release, so only the missing execute permission can cause
    // this failure.
    auto not_runnable = probe_frpc_version(
        testing::write_script(dir_.path() / "plain", "echo 0.52.3", /*executable=*/false));
    ASSERT_FALSE(not_runnable.ok());
    EXPECT_EQ(not_runnable.cause(), Cause::FrpcUnsupported);
}

TEST_F(FrpcVersionProbe, CachedUntilTheFileChangesAndARefusalIsAskedAgain) {
    int asked = 0;
    bool refuse = false;
    // The counter and the flag are captured by reference, so the test can switch to refusals later
    // without building a new cache.
    FrpcVersionCache cache([&](const fs::path& p) -> Result<FrpcVersion> {
        ++asked;
        if (refuse) return fail(Cause::FrpcUnsupported, "frpc 没有应答：" + p.string());
        return parse_frpc_version(testing::read_text(p).substr(10)).value();
    });
    const fs::path program = dir_.path() / "frpc";
    testing::write_script(program, "0.52.3");  // the probe reads the number after "#!/bin/sh\n"
    EXPECT_EQ(got(cache.version_of(program)), (FrpcVersion{0, 52, 3}));
    EXPECT_EQ(got(cache.version_of(program)), (FrpcVersion{0, 52, 3}));
    EXPECT_EQ(asked, 1);

    // "0.65.10" is one character longer than "0.52.3", so the change shows even if both writes get
    // the same timestamp.
    testing::write_script(program, "0.65.10");  // replaced: another size
    EXPECT_EQ(got(cache.version_of(program)), (FrpcVersion{0, 65, 10}));
    EXPECT_EQ(asked, 2);

    testing::write_script(program, "0.65.11");  // same size, a later time
    fs::last_write_time(program, fs::last_write_time(program) + std::chrono::seconds(5));
    EXPECT_EQ(got(cache.version_of(program)), (FrpcVersion{0, 65, 11}));
    EXPECT_EQ(asked, 3);

    testing::write_script(program, "0.65.12");
    // The previous version was stamped about 5 s ahead of the clock. Adding 5 s again could land
    // on nearly the same time, so 10 s is used to get clearly past it.
    fs::last_write_time(program, fs::last_write_time(program) + std::chrono::seconds(10));
    refuse = true;
    EXPECT_FALSE(cache.version_of(program).ok());
    EXPECT_FALSE(cache.version_of(program).ok());
    // Three earlier questions plus one for each of the two refusals; a stored refusal would have
    // left the count at 4.
    EXPECT_EQ(asked, 5) << "a program refused is asked again";
}

}  // namespace
}  // namespace tovra
