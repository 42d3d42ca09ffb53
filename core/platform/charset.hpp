#pragma once
// Text decoding to UTF-8 behind one interface: iconv on POSIX, code pages on Windows.
#include <string>
#include <string_view>

namespace tovra::platform {

// Decodes bytes in the named character set (e.g. "GBK", "UTF-16LE", "UTF-16BE", "ISO-8859-1",
// "UTF-8"; names compared without case) to UTF-8. Undecodable sequences become U+FFFD. An
// unknown charset name is decoded as UTF-8.
std::string decode_lossy(std::string_view bytes, std::string_view charset);

// The charset console programs write in when they write neither UTF-8 nor UTF-16: the console's
// OEM code page on Windows (936, GBK, on a Chinese system). Elsewhere no console program of
// Windows runs, and GBK, the Chinese systems' page, is assumed.
std::string console_output_charset();

}  // namespace tovra::platform
