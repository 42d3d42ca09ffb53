#include "frpc/output_reader.hpp"

#include <chrono>
#include <string_view>
#include <thread>

#include "base/text.hpp"

namespace tovra {

namespace {

// About two seconds of consecutive failures before the reader gives up on the pipe.
constexpr int kMaxConsecutiveFailures = 40;
constexpr auto kFailurePause = std::chrono::milliseconds(50);

void deliver(std::string_view line, const std::function<void(std::string)>& on_line) {
    // frpc writes UTF-8; anything else (a legacy code page) would only show as garbage.
    if (!text::is_valid_utf8(line)) return;
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return;
    on_line(std::string(trimmed));
}

std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

void read_output_lines(platform::InputPipe& pipe, const std::function<void(std::string)>& on_line) {
    read_output_lines([&pipe](char* buffer, std::size_t size) { return pipe.read(buffer, size); },
                      on_line);
    pipe.close();
}

void read_output_lines(const ReadChunk& read, const std::function<void(std::string)>& on_line) {
    using platform::InputPipe;
    char buffer[kOutputReadBuffer];
    std::string pending;  // the start of a line whose line feed has not arrived yet
    int failures = 0;
    while (true) {
        InputPipe::ReadResult r = read(buffer, sizeof buffer);
        if (r.status == InputPipe::ReadStatus::Interrupted) continue;
        if (r.status == InputPipe::ReadStatus::Failed) {
            if (++failures >= kMaxConsecutiveFailures) break;
            std::this_thread::sleep_for(kFailurePause);
            continue;
        }
        if (r.status == InputPipe::ReadStatus::EndOfStream) break;
        failures = 0;

        std::string_view chunk(buffer, r.size);
        std::size_t nl;
        while ((nl = chunk.find('\n')) != std::string_view::npos) {
            if (pending.empty()) {
                deliver(without_cr(chunk.substr(0, nl)), on_line);
            } else {
                pending.append(chunk.substr(0, nl));
                deliver(without_cr(pending), on_line);
                pending.clear();
            }
            chunk.remove_prefix(nl + 1);
        }
        pending.append(chunk);
    }
    if (!pending.empty()) deliver(pending, on_line);
}

}  // namespace tovra
