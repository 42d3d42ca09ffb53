/*
 * Turns the raw bytes of console programs into UTF-8 text and cuts that text into lines, fields,
 * names and numbers. Decoding has to come first, because the splitting and naming steps read their
 * input as UTF-8. The splitters return views into the caller's text, so that text must outlive the
 * pieces. Nothing is kept between calls, and a number that cannot be read comes back as nullopt
 * rather than as an error.
 */
#include "probes/console_text.hpp"

#include <limits>

#include "base/text.hpp"
#include "platform/charset.hpp"

namespace tovra::probes {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool starts_with_bytes(std::string_view s, unsigned char a, unsigned char b) {
    return s.size() >= 2 && static_cast<unsigned char>(s[0]) == a &&
           static_cast<unsigned char>(s[1]) == b;
}

// Length of the UTF-8 sequence that starts with this lead byte (1 for anything unexpected, so
// a scan always moves on).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Works byte by byte, which needs valid UTF-8: there C2 occurs only as a lead byte, so the byte
// after it completes the code point.
bool is_control(std::string_view valid_utf8) {
    for (std::size_t i = 0; i < valid_utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(valid_utf8[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return true;
        // U+0080..U+009F are C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < valid_utf8.size()) {
            auto next = static_cast<unsigned char>(valid_utf8[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// The sum is kept in 64 bits and checked after each digit, so it cannot wrap for the 16 and 32 bit
// types used below. For 16 bits, "65536" reaches 6553, then 65536, which is above 65535 and gives
// nullopt.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<T>::max()) return std::nullopt;
    }
    return static_cast<T>(value);
}

}  // namespace

std::string decode_console_output(std::string_view bytes, std::string_view legacy_charset) {
    // Trying UTF-8 first cannot swallow marked UTF-16, since the bytes FF and FE never occur in
    // valid UTF-8.
    if (text::is_valid_utf8(bytes)) {
        while (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
        return std::string(bytes);
    }
    // A mark followed by damaged text still counts as UTF-8, so only the bad sequences are lost
    // instead of the whole text being read in the legacy code page.
    if (bytes.substr(0, kBom.size()) == kBom)
        return platform::decode_lossy(bytes.substr(kBom.size()), "UTF-8");
    if (starts_with_bytes(bytes, 0xFF, 0xFE))
        return platform::decode_lossy(bytes.substr(2), "UTF-16LE");
    if (starts_with_bytes(bytes, 0xFE, 0xFF))
        return platform::decode_lossy(bytes.substr(2), "UTF-16BE");
    return platform::decode_lossy(bytes, legacy_charset);
}

std::string display_name(std::string_view raw, std::string_view fallback) {
    // Validity is checked before trimming because is_control relies on it.
    if (!text::is_valid_utf8(raw)) return std::string(fallback);
    std::string_view name = text::trim(raw);
    if (name.empty() || name.find(kReplacement) != std::string_view::npos || is_control(name))
        return std::string(fallback);
    return std::string(name);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        // Without a line feed lf is npos and substr takes the whole rest. "a\r\nb" gives "a" and
        // "b"; "a\n" gives just "a", as nothing is left after the cut.
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

std::string_view until_whitespace(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = sequence_length(static_cast<unsigned char>(s[i]));
        // A sequence cut off by the end of the text is shortened to the bytes left, so i never
        // passes s.size().
        if (i + n > s.size()) n = s.size() - i;
        if (text::trim(s.substr(i, n)).empty()) return s.substr(0, i);
        i += n;
    }
    return s;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> fields;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = sequence_length(static_cast<unsigned char>(s[i]));
        if (i + n > s.size()) n = s.size() - i;
        // A single code point trims to nothing exactly when it is white space.
        const bool space = text::trim(s.substr(i, n)).empty();
        // Only the first space after a field closes it; further spaces find start unset. In "a  b"
        // the field "a" closes at 1, "b" starts at 3 and is added after the loop.
        if (space && start != std::string_view::npos) {
            fields.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    if (start != std::string_view::npos) fields.push_back(s.substr(start));
    return fields;
}

std::optional<std::uint16_t> parse_u16(std::string_view s) {
    return parse_unsigned<std::uint16_t>(s);
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    return parse_unsigned<std::uint32_t>(s);
}

}  // namespace tovra::probes
