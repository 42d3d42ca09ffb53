#pragma once
// SHA-256 behind one interface: OpenSSL's libcrypto on POSIX, BCrypt on Windows.
#include <memory>
#include <string>
#include <string_view>

namespace tovra::updater {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits; the object is spent afterwards.
    std::string hex_digest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovra::updater
