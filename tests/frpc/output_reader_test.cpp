#include "frpc/output_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace tovra {
namespace {

using platform::InputPipe;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The bytes go through a real child and pipe, so chunking is whatever the kernel does.
std::vector<std::string> lines_of(const std::string& bytes) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "out", std::ios::binary) << bytes;
    auto started = platform::start_process({"/bin/cat", {(dir.path() / "out").string()}, "/"});
    EXPECT_TRUE(started.ok());
    std::vector<std::string> lines;
    read_output_lines(*started->stdout_pipe, [&](std::string l) { lines.push_back(std::move(l)); });
    (void)started->process.wait();
    return lines;
}

TEST(OutputReader, SplitsCleansAndDropsLines) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"lf and crlf", "a\nb\r\nc\n", {"a", "b", "c"}},
        {"last line without a line feed", "a\nlast", {"a", "last"}},
        {"blank and space-only lines produce nothing", "\n   \n\t\r\nx\n", {"x"}},
        {"surrounding white space trimmed, inner kept", "  a  b \t\n", {"a  b"}},
        {"full-width space trimmed too",
         "\xE3\x80\x80"
         "隧道\xE3\x80\x80\n",
         {"隧道"}},
        {"not UTF-8 dropped, neighbours kept", "ok1\n\xB5\xC7\xC2\xBC\nok2\n", {"ok1", "ok2"}},
        {"only the carriage return before the line feed goes", "a\r\r\nb\rc\n", {"a", "b\rc"}},
    };
    for (const auto& c : cases) EXPECT_THAT(lines_of(c.bytes), ElementsAreArray(c.lines)) << c.name;
}

TEST(OutputReader, LinesLongerThanTheBufferArriveWhole) {
    const std::string big(3 * kOutputReadBuffer + 17, 'x');
    EXPECT_THAT(lines_of("a\n" + big + "\r\nb"), ElementsAre("a", big, "b"));
}

TEST(OutputReader, ReadFailuresAreSkippedAndAPersistentOneEndsTheReader) {
    // One failure between two chunks: nothing is lost.
    int call = 0;
    std::vector<std::string> lines;
    read_output_lines(
        [&](char* buf, std::size_t) -> InputPipe::ReadResult {
            switch (call++) {
                case 0:
                    buf[0] = 'a';
                    return {InputPipe::ReadStatus::Data, 1, {}};
                case 1:
                    return {InputPipe::ReadStatus::Failed, 0, "EIO"};
                case 2:
                    return {InputPipe::ReadStatus::Interrupted, 0, {}};
                case 3:
                    buf[0] = 'b';
                    buf[1] = '\n';
                    return {InputPipe::ReadStatus::Data, 2, {}};
                default:
                    return {InputPipe::ReadStatus::EndOfStream, 0, {}};
            }
        },
        [&](std::string l) { lines.push_back(std::move(l)); });
    EXPECT_THAT(lines, ElementsAre("ab"));

    // A pipe that only fails: the reader gives up after a bounded number of paced attempts.
    int attempts = 0;
    read_output_lines(
        [&](char*, std::size_t) -> InputPipe::ReadResult {
            ++attempts;
            return {InputPipe::ReadStatus::Failed, 0, "EIO"};
        },
        [](std::string) {});
    EXPECT_LE(attempts, 100);
}

}  // namespace
}  // namespace tovra
