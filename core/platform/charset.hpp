#pragma once
// Text decoding to UTF-8 behind one interface: iconv on POSIX, code pages on Windows.
#include <string>
#include <string_view>

namespace tovra::platform {

// Decodes bytes in the named character set (e.g. "GBK", "UTF-16LE", "UTF-16BE", "ISO-8859-1",
// "UTF-8"; names compared without case) to UTF-8. Undecodable sequences become U+FFFD. An
// unknown charset name is decoded as UTF-8.
std::string decode_lossy(std::string_view bytes, std::string_view charset);

}  // namespace tovra::platform
