#pragma once
// Turns one of frpc's output pipes into log lines.
#include <functional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace tovra {

inline constexpr std::size_t kOutputReadBuffer = 8192;

// Output without line feeds must not grow one line without bound: a longer line keeps its first
// bytes (cut at a character boundary) followed by kCutLineMark, and the rest up to its line feed
// is dropped.
inline constexpr std::size_t kMaxOutputLine = 65536;
inline constexpr std::string_view kCutLineMark = " …（此行过长，已截断）";

// Reads the pipe to its end and hands over every line: split at line feeds (a final line without
// one counts too), lines longer than kMaxOutputLine cut, one carriage return before the line feed
// removed, lines that are not UTF-8
// dropped, surrounding white space trimmed, blank lines skipped. A failed read is retried after a
// pause; a pipe that keeps failing is given up, so a broken pipe never spins a core. The pipe is
// closed on return.
void read_output_lines(platform::InputPipe& pipe, const std::function<void(std::string)>& on_line);

// The same over any source of reads (the pipe's read, or a test's).
using ReadChunk = std::function<platform::InputPipe::ReadResult(char*, std::size_t)>;
void read_output_lines(const ReadChunk& read, const std::function<void(std::string)>& on_line);

}  // namespace tovra
