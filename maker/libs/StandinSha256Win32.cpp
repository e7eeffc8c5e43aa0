// SHA-256 through BCrypt (StandinSha256.h).
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include "maker/libs/StandinSha256.h"

namespace standin {

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // The order matters: the hash is created from the provider handle, so a failed open skips the
    // creation and leaves hash null.
    state_->ok =
        BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
        BCRYPT_SUCCESS(::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() {
    // The hash object goes before the provider it was created from.
    if (state_->hash) ::BCryptDestroyHash(state_->hash);
    if (state_->algorithm) ::BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

bool Sha256::Update(const char* data, size_t size) {
    while (state_->ok && size > 0) {
        // BCryptHashData takes a 32-bit length, so input goes in steps of at most 1 GiB: 2.5 GiB
        // becomes 1, 1 and 0.5.
        ULONG chunk = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
        state_->ok = BCRYPT_SUCCESS(
            ::BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), chunk, 0));
        data += chunk;
        size -= chunk;
    }
    return state_->ok;
}

std::string Sha256::HexDigest() {
    unsigned char hash[32];
    if (!state_->ok || !BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, hash, sizeof hash, 0))) return {};
    // A finished hash takes no more data; a second call returns empty.
    state_->ok = false;
    return Hex(hash, sizeof hash);
}

}  // namespace standin
