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

// Serves `total` bytes of `fill` without a line feed, then `tail`, in buffer-sized reads.
std::vector<std::string> lines_of_flood(std::size_t total, const std::string& fill,
                                        const std::string& tail) {
    std::size_t sent = 0;
    std::size_t tail_sent = 0;
    std::vector<std::string> lines;
    read_output_lines(
        [&](char* buf, std::size_t cap) -> InputPipe::ReadResult {
            std::size_t n = 0;
            for (; n < cap && sent < total; ++n, ++sent) buf[n] = fill[sent % fill.size()];
            for (; n < cap && sent >= total && tail_sent < tail.size(); ++n)
                buf[n] = tail[tail_sent++];
            if (n == 0) return {InputPipe::ReadStatus::EndOfStream, 0, {}};
            return {InputPipe::ReadStatus::Data, n, {}};
        },
        [&](std::string l) { lines.push_back(std::move(l)); });
    return lines;
}

TEST(OutputReader, AnEndlessLineIsCutWithAMarkAndTheNextLineSurvives) {
    const std::string mark(kCutLineMark);
    // 16 MiB without a line feed: held whole before, now only the cap.
    auto lines = lines_of_flood(16u << 20, "x", "\nlogin to server success\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(kMaxOutputLine, 'x') + mark);
    EXPECT_EQ(lines[1], "login to server success");

    // The cut never splits a character, so the line is still UTF-8 and is kept. "隧" is three
    // bytes and the cap is not a multiple of three.
    lines = lines_of_flood(kMaxOutputLine + 10, "隧", "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), kMaxOutputLine / 3 * 3 + mark.size());
    EXPECT_EQ(lines[0].substr(0, 6), "隧隧");

    // A line exactly at the cap is ordinary.
    lines = lines_of_flood(kMaxOutputLine, "y", "\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(kMaxOutputLine, 'y'));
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
