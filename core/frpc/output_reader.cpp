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

// The length of the longest prefix that does not end inside a UTF-8 sequence.
std::size_t complete_prefix(std::string_view bytes) {
    for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
        const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return len > back ? bytes.size() - back : bytes.size();
    }
    return bytes.size();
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
    bool cut = false;     // pending reached the cap; the rest of its line is dropped
    int failures = 0;
    auto deliver_pending = [&](bool at_end) {
        if (cut) {
            pending.resize(complete_prefix(pending));
            pending.append(kCutLineMark);
            deliver(pending, on_line);
        } else {
            deliver(at_end ? std::string_view(pending) : without_cr(pending), on_line);
        }
        pending.clear();
        cut = false;
    };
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
        while (!chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl);
            chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
            if (!cut) {
                if (pending.size() + piece.size() > kMaxOutputLine) {
                    pending.append(piece.substr(0, kMaxOutputLine - pending.size()));
                    cut = true;
                } else {
                    pending.append(piece);
                }
            }
            if (nl == std::string_view::npos) break;
            deliver_pending(false);
        }
    }
    if (!pending.empty() || cut) deliver_pending(true);
}

}  // namespace tovra
