#pragma once
// SHA-256 behind one interface: OpenSSL's libcrypto on POSIX, BCrypt on Windows.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tovra::updater {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits, or the failure of any step since construction (never a
    // digest of bytes the library did not produce). The object is spent afterwards.
    Result<std::string> hex_digest();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Lower-case hexadecimal digits of the bytes.
inline std::string to_hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

}  // namespace tovra::updater
