/*
 * Computes SHA-256 through Windows CNG for the Sha256 class. The constructor opens the provider
 * and creates a hash on it, update feeds in the bytes, and hex_digest finishes the hash and
 * formats it. Once an error text is set, update and hex_digest do no more hashing.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <cstdio>

#include "updater/digest.hpp"

namespace tovra::updater {

namespace {

std::string status_text(const char* call, NTSTATUS status) {
    char code[16];
    // Failure codes are negative; the unsigned cast prints -1073741811 as 0xC000000D.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    return std::string(call) + " failed (NTSTATUS " + code + ")";
}

}  // namespace

// Every BCrypt status is checked: the first failure is kept, and the digest then reports it
// instead of hex digits made from a buffer that was never filled.
struct Sha256::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::string error;
    ~State() {
        // The hash was created from the provider, so it goes first; a handle still null was never
        // opened.
        if (hash) BCryptDestroyHash(hash);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
    bool check(const char* call, NTSTATUS status) {
        if (BCRYPT_SUCCESS(status)) return true;
        if (error.empty()) error = status_text(call, status);
        return false;
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->check(
            "BCryptOpenAlgorithmProvider",
            BCryptOpenAlgorithmProvider(&state_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return;
    state_->check("BCryptCreateHash",
                  BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0));
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (!state_->error.empty()) return;
    while (!bytes.empty()) {
        // BCryptHashData takes a 32-bit length, so long input goes in pieces of at most 1 GiB: 2.5
        // GiB becomes 1, 1 and 0.5.
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!state_->check(
                "BCryptHashData",
                BCryptHashData(state_->hash,
                               reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0)))
            return;
        bytes.remove_prefix(n);
    }
}

Result<std::string> Sha256::hex_digest() {
    if (!state_->error.empty()) return fail(state_->error);
    // A SHA-256 digest is 32 bytes, and BCryptFinishHash wants a buffer of exactly the digest's
    // size.
    unsigned char md[32];
    if (!state_->check("BCryptFinishHash", BCryptFinishHash(state_->hash, md, sizeof md, 0)))
        return fail(state_->error);
    return to_hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

}  // namespace tovra::updater
