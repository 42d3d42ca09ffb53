/*
 * Pins down the helpers that turn raw console bytes into values: picking an encoding, replacing
 * unusable names, cutting lines and reading unsigned numbers. Decoding and naming run over tables
 * whose labels appear when a row fails, while line cutting and number parsing assert directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probes/console_text.hpp"

namespace tovra::probes {
namespace {

struct DecodeCase {
    const char* label;
    std::string bytes;
    std::string expected;
};

TEST(DecodeConsoleOutput, PicksTheEncodingFromTheBytes) {
    // A hex escape swallows every hex digit after it, so a following a, b or c needs its own
    // literal. UTF-16 rows pass a length because they contain zero bytes: 41 00 2D 4E gives the
    // units 0041 and 4E2D.
    const DecodeCase cases[] = {
        {"valid UTF-8 is taken unchanged", "TCP 本地地址", "TCP 本地地址"},
        {"every leading U+FEFF of valid UTF-8 goes",
         "\xEF\xBB\xBF\xEF\xBB\xBF"
         "a",
         "a"},
        {"a U+FEFF inside the text stays",
         "a\xEF\xBB\xBF"
         "b",
         "a\xEF\xBB\xBF"
         "b"},
        {"UTF-8 mark before ill-formed UTF-8",
         "\xEF\xBB\xBF"
         "ab\xFF"
         "c",
         "ab\uFFFD"
         "c"},
        {"UTF-16 LE with its mark",
         std::string("\xFF\xFE"
                     "A\0-N",
                     6),
         "A中"},
        {"UTF-16 BE with its mark", std::string("\xFE\xFF\0AN-", 6), "A中"},
        {"UTF-16 LE cut inside a unit",
         std::string("\xFF\xFE"
                     "A\0B",
                     5),
         "A\uFFFD"},
        {"no mark and not UTF-8 is GBK", "\xB1\xBE\xB5\xD8\xB5\xD8\xD6\xB7", "本地地址"},
        {"undecodable GBK becomes U+FFFD", "\xB1\xBE\x81 x", "本\uFFFD x"},
    };
    // In the last row 0x81 opens a two-byte character that a space cannot finish, so only 0x81 is
    // replaced and the space survives.
    for (const auto& c : cases)
        EXPECT_EQ(decode_console_output(c.bytes, "GBK"), c.expected) << c.label;
}

struct NameCase {
    const char* label;
    std::string raw;
    std::string expected;
};

TEST(DisplayName, FallsBackForNamesThatWouldShowAsGarbage) {
    // Trimming comes before the emptiness check, so a name of blanks yields the fallback "fb".
    const NameCase cases[] = {
        {"trimmed", " \t nginx \r\n", "nginx"},
        {"full-width space trimmed too", "\u3000微信\u3000", "微信"},
        {"tab inside is allowed", "a\tb", "a\tb"},
        {"empty", "", "fb"},
        {"only white space", " \t ", "fb"},
        {"replacement character", "QQ\uFFFD", "fb"},
        {"C0 control",
         "a\x01"
         "b",
         "fb"},
        {"DEL", "a\x7F", "fb"},
        {"C1 control", "a\u0085b", "fb"},
        {"ill-formed UTF-8", "ab\xC3", "fb"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_name(c.raw, "fb"), c.expected) << c.label;
}

TEST(SplitLines, CutsAtLineFeedsAndDropsTheCarriageReturnBeforeThem) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(split_lines("a\r\nb\nc"), (Lines{"a", "b", "c"}));
    // The final line feed ends the second line and does not start a third.
    EXPECT_EQ(split_lines("a\r\n\r\n"), (Lines{"a", ""}));
    EXPECT_EQ(split_lines("a\r\r\nb\rc"), (Lines{"a\r", "b\rc"}));
    EXPECT_EQ(split_lines(""), Lines{});
}

TEST(ParseNumber, AcceptsDigitsWithAnOptionalPlusOnly) {
    EXPECT_EQ(parse_u16("65535"), 65535);
    // A leading zero does not mean octal.
    EXPECT_EQ(parse_u16("+080"), 80);
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    for (const char* bad : {"", "+", "-1", " 1", "1 ", "0x1F", "65536"})
        EXPECT_FALSE(parse_u16(bad)) << bad;
    EXPECT_FALSE(parse_u32("4294967296"));
}

}  // namespace
}  // namespace tovra::probes
