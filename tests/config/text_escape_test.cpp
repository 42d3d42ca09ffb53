#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"

namespace tovra {
namespace {

// What a terminal or the journal would obey is shown instead; every other character stays.
TEST(EscapeControls, ShowsWhatATerminalWouldObey) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain 文字 \\path\\ [ssh]", "plain 文字 \\path\\ [ssh]"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"\x1b]8;;http://x\x1b\\link", "\\x1b]8;;http://x\\x1b\\link"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\tcr\rdel\x7f", "tab\\x09cr\\x0ddel\\x7f"},
        {"csi \xc2\x9b"
         "2J nel \xc2\x85",
         "csi \\u009b2J nel \\u0085"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::escape_controls(in), out) << out;
}

}  // namespace
}  // namespace tovra
