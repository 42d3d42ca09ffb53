#pragma once
// A strict reader for the small TOML subset that frpc.toml is written in: blank lines, the
// headers "[auth]" and "[[proxies]]", and one `key = value` per line where the value is a basic
// string, a decimal integer or `true`. Anything else (a raw control character, an unknown escape,
// text after the closing quote) makes the whole text unreadable, so a value that escaped its
// quotes shows up as a failure rather than as an extra key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace tovra::testing {

struct TomlEntry {
    std::string table;  // "", "auth" or "proxies"
    int index = -1;     // which [[proxies]] table, counted from 0
    std::string key;
    std::string value;  // decoded string, or the literal text of a number or boolean
    bool quoted = false;

    bool operator==(const TomlEntry&) const = default;
};

// The content of one basic string that must fill the rest of the line (from after its opening
// quote); nullopt when it is malformed or anything follows its closing quote.
inline std::optional<std::string> decode_basic_string(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            if (i + 1 != s.size()) return std::nullopt;
            return out;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (++i == s.size()) return std::nullopt;
        switch (s[i]) {
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case 'b':
                out += '\b';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'f':
                out += '\f';
                break;
            case 'r':
                out += '\r';
                break;
            case 'u':
            case 'U': {
                const std::size_t digits = s[i] == 'u' ? 4 : 8;
                if (i + digits >= s.size()) return std::nullopt;
                std::uint32_t cp = 0;
                for (std::size_t k = 1; k <= digits; ++k) {
                    const char h = s[i + k];
                    cp <<= 4;
                    if (h >= '0' && h <= '9')
                        cp |= static_cast<std::uint32_t>(h - '0');
                    else if (h >= 'A' && h <= 'F')
                        cp |= static_cast<std::uint32_t>(h - 'A' + 10);
                    else if (h >= 'a' && h <= 'f')
                        cp |= static_cast<std::uint32_t>(h - 'a' + 10);
                    else
                        return std::nullopt;
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
                tovra::text::append_utf8(out, cp);
                i += digits;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;  // no closing quote on this line
}

inline bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

inline std::optional<std::vector<TomlEntry>> read_toml_lines(std::string_view text) {
    std::vector<TomlEntry> entries;
    std::string table;
    int index = -1;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) return std::nullopt;  // every line ends with LF
        const std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf + 1);
        if (line.empty()) continue;
        if (line == "[auth]") {
            table = "auth";
            continue;
        }
        if (line == "[[proxies]]") {
            table = "proxies";
            ++index;
            continue;
        }
        const std::size_t eq = line.find(" = ");
        if (eq == std::string_view::npos || !is_bare_key(line.substr(0, eq))) return std::nullopt;
        TomlEntry e{
            table, table == "proxies" ? index : -1, std::string(line.substr(0, eq)), {}, false};
        const std::string_view value = line.substr(eq + 3);
        if (!value.empty() && value.front() == '"') {
            auto decoded = decode_basic_string(value.substr(1));
            if (!decoded) return std::nullopt;
            e.value = std::move(*decoded);
            e.quoted = true;
        } else if (value == "true" || value == "false" ||
                   (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos)) {
            e.value = std::string(value);
        } else {
            return std::nullopt;
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

// Where a delimiter ("{{" or "}}") occurs in the text, counted without overlap as frp's template
// engine reads it.
inline std::vector<std::size_t> delimiters(std::string_view text, std::string_view delimiter) {
    std::vector<std::size_t> at;
    for (std::size_t pos = 0; (pos = text.find(delimiter, pos)) != std::string_view::npos;
         pos += delimiter.size())
        at.push_back(pos);
    return at;
}

}  // namespace tovra::testing
