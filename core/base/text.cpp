#include "base/text.hpp"

#include <cstdint>

namespace tovra::text {
namespace {

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed. *cp receives the
// code point.
std::size_t decode_one(std::string_view s, std::size_t i, std::uint32_t* cp) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t v;
    // C0 and C1 could only start overlong forms of ASCII, and F5 upwards would exceed U+10FFFF, so
    // neither has a branch.
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        v = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        v = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        v = c & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is ill-formed; this also keeps the loop below
    // inside the view.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E3 80 80 starts as 3, becomes 0xC0, then 0x3000,
        // the full-width space.
        v = (v << 6) | (cc & 0x3Fu);
    }
    // Refuses overlong three- and four-byte forms, values above U+10FFFF and surrogates, which the
    // byte ranges alone let through.
    if ((n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF ||
        (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return n;
}

bool is_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::uint32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = decode_one(s, i, &cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The result is a view into the caller's text and lives no longer than it. Ill-formed bytes are
// not white space, so they end the trimming and are kept.
std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    std::uint32_t cp;
    while (begin < s.size()) {
        std::size_t n = decode_one(s, begin, &cp);
        if (n == 0 || !is_space(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t n = decode_one(s, start, &cp);
        // The length must reach exactly to end. In a space followed by a stray 0x80, stepping back
        // lands on the space with n = 1, and without this test the stray byte would be cut off
        // along with it.
        if (n == 0 || start + n != end || !is_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::uint32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = decode_one(s, i, &cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so what follows is decoded afresh: E3 80 before an "a"
            // gives two replacement characters and keeps the "a".
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

// Takes the shortest form that fits: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string escape_controls(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += "\\u00";
            out += kHex[next >> 4];
            out += kHex[next & 0xF];
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace tovra::text
