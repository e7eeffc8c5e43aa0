// SHA-256 through OpenSSL's digest (StandinSha256.h).
#include "maker/libs/StandinSha256.h"

#include <openssl/evp.h>

namespace standin {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    // A failed context allocation or init leaves ok false, and both Update and HexDigest test ok
    // before they touch the context.
    state_->ok = state_->context && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(state_->context);
}

bool Sha256::Update(const char* data, size_t size) {
    state_->ok = state_->ok && EVP_DigestUpdate(state_->context, data, size) == 1;
    return state_->ok;
}

std::string Sha256::HexDigest() {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!state_->ok || EVP_DigestFinal_ex(state_->context, hash, &size) != 1) return {};
    // Finalising ends this use of the context, so ok is cleared: a second HexDigest returns empty
    // and a later Update returns false.
    state_->ok = false;
    return Hex(hash, size);
}

}  // namespace standin
