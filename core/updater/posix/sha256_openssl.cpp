/*
 * Computes SHA-256 with OpenSSL's EVP interface for the Sha256 class. One flag records whether
 * every step so far succeeded, so a failure in setup or update surfaces when the hex digest is
 * requested.
 */
#include <openssl/evp.h>

#include "updater/digest.hpp"

namespace tovra::updater {

struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = false;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ok =
        state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1;
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (state_->ok) state_->ok = EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) == 1;
}

Result<std::string> Sha256::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Call once, after the last update: finalising ends the context, and nothing here initialises
    // it again.
    if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, md, &len) != 1)
        return fail("SHA-256 computation failed");
    return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace tovra::updater
