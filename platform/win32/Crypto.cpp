/*
 * Computes MD5 and SHA-1 digests, RC4 encryption and random bytes over two Windows interfaces.
 * CryptoAPI serves the MD5 and RC4 functions, which are used in order: acquire a provider, create
 * a hash on it, feed it data, derive a key from it, encrypt. Each of these objects wraps one
 * system handle on the heap and belongs to the caller, who destroys hashes and keys before
 * releasing their provider. SHA-1 and random bytes come from CNG and keep no state between calls.
 * A false result leaves its reason in the last error.
 */
#include "platform/Crypto.h"

// clang-format off
#include "platform/win32/WindowsApi.h"
#include <wincrypt.h>
#include <bcrypt.h>
// clang-format on

#include <climits>

#include "platform/LastError.h"

namespace platform::crypt {

struct Provider {
    HCRYPTPROV handle = 0;
};

struct Hash {
    HCRYPTHASH handle = 0;
};

struct Key {
    HCRYPTKEY handle = 0;
};

static_assert(kVerifyContext == CRYPT_VERIFYCONTEXT && kNewKeySet == CRYPT_NEWKEYSET);

namespace {

// CNG returns a status instead of setting the last error, so its failures are all reported as this
// code.
constexpr uint32_t kNteFail = 0x80090020;

bool Fail(uint32_t error) {
    SetLastError(error);
    return false;
}

}  // namespace

// The enhanced provider by name: it derives 128-bit RC4 keys on every Windows version, where the
// base provider (the default of PROV_RSA_FULL on some systems) stops at 56 bits.
bool AcquireContext(Provider*& provider, uint32_t flags) {
    provider = nullptr;
    HCRYPTPROV handle = 0;
    if (!::CryptAcquireContextW(&handle, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, flags)) return false;
    provider = new Provider{handle};
    SetLastError(kErrSuccess);
    return true;
}

// The wrapper is deleted even when the system call fails, so the pointer is dead after either
// result.
bool ReleaseContext(Provider* provider) {
    if (!provider) return Fail(kErrInvalidParameter);
    const BOOL released = ::CryptReleaseContext(provider->handle, 0);
    delete provider;
    return released != FALSE;
}

bool CreateMd5Hash(Provider* provider, Hash*& hash) {
    hash = nullptr;
    if (!provider) return Fail(kErrInvalidParameter);
    HCRYPTHASH handle = 0;
    if (!::CryptCreateHash(provider->handle, CALG_MD5, 0, 0, &handle)) return false;
    hash = new Hash{handle};
    return true;
}

bool HashData(Hash* hash, const void* data, size_t length) {
    // The API counts in 32 bits: unchecked, a length of 0x100000001 would hash a single byte.
    if (!hash || length > MAXDWORD) return Fail(kErrInvalidParameter);
    return ::CryptHashData(hash->handle, static_cast<const BYTE*>(data), static_cast<DWORD>(length), 0) !=
           FALSE;
}

bool DestroyHash(Hash* hash) {
    if (!hash) return Fail(kErrInvalidParameter);
    const BOOL destroyed = ::CryptDestroyHash(hash->handle);
    delete hash;
    return destroyed != FALSE;
}

// Deriving finishes the hash, which takes no more data afterwards. The upper half of flags is the
// key length in bits: 0x00800000 asks for 128.
bool DeriveRc4Key(Provider* provider, Hash* hash, uint32_t flags, Key*& key) {
    key = nullptr;
    if (!provider || !hash) return Fail(kErrInvalidParameter);
    HCRYPTKEY handle = 0;
    if (!::CryptDeriveKey(provider->handle, CALG_RC4, hash->handle, flags, &handle)) return false;
    key = new Key{handle};
    return true;
}

bool Encrypt(Key* key, uint8_t* buffer, uint32_t& length, uint32_t bufferSize) {
    if (!key || !buffer || length > bufferSize) return Fail(kErrInvalidParameter);
    // A copy, so that length keeps its value when encryption fails.
    DWORD inOut = length;
    if (!::CryptEncrypt(key->handle, 0, TRUE, 0, buffer, &inOut, bufferSize)) return false;
    length = inOut;
    return true;
}

bool DestroyKey(Key* key) {
    if (!key) return Fail(kErrInvalidParameter);
    const BOOL destroyed = ::CryptDestroyKey(key->handle);
    delete key;
    return destroyed != FALSE;
}

bool Sha1(const void* data, size_t length, uint8_t (&digest)[kSha1Length]) {
    if ((!data && length != 0) || length > ULONG_MAX) return Fail(kErrInvalidParameter);
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The chain stops at the first failure, and handles not yet opened stay null for the cleanup
    // below.
    bool ok = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0)) &&
              BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
              BCRYPT_SUCCESS(::BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(data)),
                                              static_cast<ULONG>(length), 0)) &&
              BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, kSha1Length, 0));
    if (hash) ::BCryptDestroyHash(hash);
    if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok || Fail(kNteFail);
}

bool RandomBytes(void* buffer, size_t length) {
    if (!buffer && length != 0) return Fail(kErrInvalidParameter);
    auto* out = static_cast<PUCHAR>(buffer);
    while (length > 0) {
        // One call takes at most 32 bits of length: 5 GiB is drawn as 4294967295 bytes, then
        // 1073741825.
        const ULONG chunk = length > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(length);
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return Fail(kNteFail);
        out += chunk;
        length -= chunk;
    }
    return true;
}

}  // namespace platform::crypt
