/*
 * Checks when a download meter reports progress and how a version text is reduced to a limited set
 * of characters. Each parameterised case feeds its pieces in order to one fresh meter and compares
 * the complete event list, so an extra event fails like a missing one.
 */
#include <gtest/gtest.h>

#include "support/param_name.hpp"
#include "updater/apply.hpp"
#include "updater/progress.hpp"

namespace tovra::updater {
namespace {

struct MeterCase {
    const char* label;
    std::uint64_t file_size;
    std::vector<std::uint64_t> pieces;
    // (percent, message) of every event, in order.
    std::vector<std::pair<std::uint32_t, std::string>> events;
};

class Meter : public ::testing::TestWithParam<MeterCase> {};

TEST_P(Meter, SendsOnlyTheDueEvents) {
    const MeterCase& c = GetParam();
    DownloadMeter meter(c.file_size);
    std::vector<std::pair<std::uint32_t, std::string>> got;
    for (auto piece : c.pieces)
        if (auto e = meter.add(piece)) {
            EXPECT_EQ(e->stage, "download");
            EXPECT_EQ(e->downloaded, meter.received());
            // An unknown size is reported as a total of 1, never 0.
            EXPECT_EQ(e->total, c.file_size == 0 ? 1u : c.file_size);
            got.emplace_back(e->percent, e->message);
        }
    EXPECT_EQ(got, c.events) << c.label;
}

// Of 64 bytes, 16 give an odd 25% and send nothing, 32 give 50% and are sent; at 64 the message
// says 100% while the percent field stops at 99.
INSTANTIATE_TEST_SUITE_P(
    Downloads, Meter,
    ::testing::Values(
        MeterCase{"unknown size: the first piece is 100%", 0, {10, 10, 10}, {{99, "下载中 100%"}}},
        MeterCase{"64 bytes in four pieces: odd 25 and 75 are skipped",
                  64,
                  {16, 16, 16, 16},
                  {{50, "下载中 50%"}, {99, "下载中 100%"}}},
        MeterCase{"more bytes than announced stay at 100",
                  10,
                  {5, 5, 5, 5},
                  {{50, "下载中 50%"}, {99, "下载中 100%"}}},
        MeterCase{"odd 97 is skipped, 99 is sent although odd",
                  100,
                  {97, 1, 1, 1},
                  {{98, "下载中 98%"}, {99, "下载中 99%"}, {99, "下载中 100%"}}}),
    testing::LabelName());

// The unit is a character, not a byte: 版本 takes six UTF-8 bytes but gives two underscores.
TEST(SafeVersion, ReplacesEachOtherCharacterWithOneUnderscore) {
    EXPECT_EQ(safe_version("1.2 beta/3"), "1.2_beta_3");
    EXPECT_EQ(safe_version("v2.0-rc.1"), "v2.0-rc.1");
    EXPECT_EQ(safe_version("版本2"), "__2");
    EXPECT_EQ(safe_version("a+b~c"), "a_b_c");
}

}  // namespace
}  // namespace tovra::updater
