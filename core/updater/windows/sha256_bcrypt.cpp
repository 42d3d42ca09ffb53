#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "updater/digest.hpp"

#pragma comment(lib, "bcrypt.lib")

namespace tovra::updater {

struct Sha256::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash) BCryptDestroyHash(hash);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    BCryptOpenAlgorithmProvider(&state_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0);
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                   static_cast<ULONG>(bytes.size()), 0);
}

std::string Sha256::hex_digest() {
    unsigned char md[32];
    BCryptFinishHash(state_->hash, md, sizeof md, 0);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : md) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

}  // namespace tovra::updater
