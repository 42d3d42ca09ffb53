#pragma once
// Small text helpers shared across the core. All strings are UTF-8.
#include <string>
#include <string_view>

namespace tovra::text {

bool is_valid_utf8(std::string_view s);

// Removes leading and trailing Unicode white space (the White_Space property), so a token or
// address typed with a full-width space around it is trimmed too.
std::string_view trim(std::string_view s);

// ASCII letters only; other bytes are kept.
std::string to_lower_ascii(std::string_view s);

// Appends one code point as UTF-8 (the caller has checked it is a scalar value).
void append_utf8(std::string& out, char32_t cp);

// Replaces every ill-formed sequence with U+FFFD.
std::string sanitize_utf8(std::string_view s);

// The text with every control character (C0, DEL, C1) written out as `\xHH` or `\u00HH`, so a
// terminal or a journal shows it instead of obeying it (colours, titles, cleared screens, links).
std::string escape_controls(std::string_view s);

}  // namespace tovra::text
