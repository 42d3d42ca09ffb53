#include <iconv.h>

#include <cerrno>

#include "base/text.hpp"
#include "platform/charset.hpp"

namespace tovra::platform {

namespace {

class Converter {
  public:
    explicit Converter(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

// Minimum unit of the encoding, so a bad sequence is skipped by a whole unit.
std::size_t unit_size(const std::string& lower_name) {
    return lower_name.rfind("utf-16", 0) == 0 ? 2 : 1;
}

}  // namespace

std::string decode_lossy(std::string_view bytes, std::string_view charset) {
    // glibc compares charset names without regard to case.
    const std::string name(text::trim(charset));
    const std::string lower = text::to_lower_ascii(name);
    if (lower.empty() || lower == "utf-8" || lower == "utf8") return text::sanitize_utf8(bytes);

    Converter conv(name);
    if (!conv.ok()) return text::sanitize_utf8(bytes);
    const std::size_t unit = unit_size(lower);

    std::string out;
    out.reserve(bytes.size() * 2);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buf[4096];
    while (in_left > 0) {
        char* o = buf;
        std::size_t o_left = sizeof buf;
        std::size_t rc = iconv(conv.get(), &in, &in_left, &o, &o_left);
        out.append(buf, static_cast<std::size_t>(o - buf));
        if (rc != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // EILSEQ (bad sequence) or EINVAL (truncated at the end): replace one unit and go on.
        out += "\xEF\xBF\xBD";
        std::size_t skip = in_left < unit ? in_left : unit;
        in += skip;
        in_left -= skip;
        iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

std::string console_output_charset() { return "GBK"; }

}  // namespace tovra::platform
