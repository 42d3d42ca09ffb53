#pragma once
// Text rules for the output of console programs (tasklist, netstat, ipconfig) and for the names
// taken from it. Pure functions, so the Windows formats are tested on every OS.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::probes {

// Console programs write UTF-8, UTF-16 with a byte-order mark, or the console's legacy code page
// (GBK on a Chinese system) depending on the version and settings, so the bytes pick their own
// decoding; `legacy_charset` names that code page (platform::console_output_charset()). The
// result is always valid UTF-8; undecodable sequences become U+FFFD.
std::string decode_console_output(std::string_view bytes, std::string_view legacy_charset);

// The trimmed raw name, or the fallback when that is empty, not valid UTF-8, contains U+FFFD
// (a name that did not decode) or a control character other than tab, line feed and carriage
// return. Such names would show up in the interface as garbage.
std::string display_name(std::string_view raw, std::string_view fallback);

// Cuts at each line feed and drops a carriage return right before it; a last line without a
// line feed counts. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// Splits at runs of Unicode white space; empty fields never occur.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The text up to (not including) its first white-space character (Unicode White_Space).
std::string_view until_whitespace(std::string_view text);

// A decimal number with an optional leading "+" and nothing else (no sign, no spaces); nullopt
// when it is empty, malformed or does not fit.
std::optional<std::uint16_t> parse_u16(std::string_view s);
std::optional<std::uint32_t> parse_u32(std::string_view s);

}  // namespace tovra::probes
