// Text decoding through the system's code pages (MultiByteToWideChar); UTF-16 is decoded here.
#include <windows.h>

#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "platform/charset.hpp"
#include "platform/windows/wide.hpp"

namespace tovra::platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Reads the bytes as 16-bit units and joins surrogate pairs. A surrogate without its partner and
// an odd last byte each become one U+FFFD, so bad input is never an error; a byte order mark is
// handled like any other unit.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    // Reads bytes i and i + 1, so callers check that range first. The casts keep bytes from 0x80
    // up from turning negative.
    auto unit = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    std::size_t i = 0;
    while (i + 1 < bytes.size()) {
        const std::uint32_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < bytes.size()) {
                const std::uint32_t low = unit(i);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    i += 2;
                    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    continue;
                }
            }
            // Only the high surrogate is consumed; the unit after it is read again in the next
            // round, so a character there is kept.
            out += kReplacement;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            out += kReplacement;
        } else {
            text::append_utf8(out, u);
        }
    }
    if (i < bytes.size()) out += kReplacement;  // a lone last byte
    return out;
}

// The code page a charset name stands for; 0 when the name is not known.
UINT code_page_of(const std::string& lower) {
    struct Name {
        std::string_view name;
        UINT page;
    };
    static constexpr Name kNames[] = {
        {"gbk", 936},          {"gb2312", 936},      {"x-gbk", 936},         {"gb18030", 54936},
        {"big5", 950},         {"big5-hkscs", 950},  {"shift_jis", 932},     {"shift-jis", 932},
        {"sjis", 932},         {"windows-31j", 932}, {"euc-kr", 949},        {"euc-jp", 20932},
        {"iso-8859-1", 28591}, {"iso8859-1", 28591}, {"latin1", 28591},      {"us-ascii", 20127},
        {"ascii", 20127},      {"koi8-r", 20866},    {"iso-8859-15", 28605},
    };
    for (const auto& n : kNames)
        if (lower == n.name) return n.page;
    // Other names carry their page number after a prefix: windows-1252 gives 1252. The table is
    // searched first, so windows-31j gives 932 instead of failing here on its j.
    for (std::string_view prefix : {"cp", "windows-", "ibm", "x-cp"}) {
        if (lower.rfind(prefix, 0) != 0) continue;
        std::string_view digits = std::string_view(lower).substr(prefix.size());
        if (digits.empty() || digits.size() > 5) return 0;
        UINT page = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return 0;
            page = page * 10 + static_cast<UINT>(c - '0');
        }
        return page;
    }
    return 0;
}

// Converts everything or returns false: the flag makes an invalid sequence an error. The first
// call measures and the second fills. Empty input is handled apart because MultiByteToWideChar
// rejects a length of 0.
bool convert_strict(UINT page, std::string_view bytes, std::wstring& out) {
    if (bytes.empty()) {
        out.clear();
        return true;
    }
    const int n = ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(),
                                        static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return false;
    out.assign(static_cast<std::size_t>(n), L'\0');
    return ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(),
                                 static_cast<int>(bytes.size()), out.data(), n) == n;
}

std::string decode_code_page(UINT page, std::string_view bytes) {
    std::wstring wide;
    if (convert_strict(page, bytes, wide)) return win::narrow(wide);
    // Somewhere a sequence does not decode: go character by character, replacing each bad one
    // and moving on by one byte, as the iconv backend does.
    CPINFO info{};
    const bool double_byte = ::GetCPInfo(page, &info) && info.MaxCharSize == 2;
    std::string out;
    out.reserve(bytes.size() * 2);
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = 1;
        // On a two-byte page a lead byte takes its successor along; one at the very end is tried
        // alone.
        if (double_byte && i + 1 < bytes.size() &&
            ::IsDBCSLeadByteEx(page, static_cast<BYTE>(bytes[i])))
            len = 2;
        if (convert_strict(page, bytes.substr(i, len), wide)) {
            out += win::narrow(wide);
            i += len;
        } else {
            out += kReplacement;
            // A failed pair gives up only its first byte: on page 936, 0x81 0x20 becomes U+FFFD
            // and then a space.
            i += 1;
        }
    }
    return out;
}

}  // namespace

std::string decode_lossy(std::string_view bytes, std::string_view charset) {
    const std::string lower = text::to_lower_ascii(text::trim(charset));
    if (lower.empty() || lower == "utf-8" || lower == "utf8") return text::sanitize_utf8(bytes);
    if (lower == "utf-16le") return decode_utf16(bytes, false);
    // Plain utf-16, with no byte order in its name, is read as big-endian.
    if (lower == "utf-16be" || lower == "utf-16") return decode_utf16(bytes, true);
    const UINT page = code_page_of(lower);
    // cp65001 arrives here by the prefix rule and gets the same treatment as utf-8.
    if (page == CP_UTF8) return text::sanitize_utf8(bytes);
    // An unknown name, or a code page this system does not have, reads as UTF-8.
    if (page == 0 || !::IsValidCodePage(page)) return text::sanitize_utf8(bytes);
    return decode_code_page(page, bytes);
}

// Gives a name that code_page_of can read back: OEM page 437 becomes cp437.
std::string console_output_charset() { return "cp" + std::to_string(::GetOEMCP()); }

}  // namespace tovra::platform
