/*
 * Wraps OpenSSL 3 for MD5 hashing, RC4 keys made from such a hash, SHA-1 and random bytes; a
 * failure returns false and leaves a number in the last error. The provider object comes first:
 * MD5 and RC4 are fetched from its library context, while Sha1 and RandomBytes work without it. A
 * caller creates a hash, feeds it, derives a key and encrypts with that key. Deriving finalises
 * the hash, which then takes no more data but can still yield keys. The caller owns what it is
 * handed and gives it back to the matching release or destroy function.
 */
#include "platform/Crypto.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "platform/LastError.h"

namespace platform::crypt {

// The context is private to this object, so loading the legacy algorithms here does not change
// what the rest of the process can fetch.
struct Provider {
    OSSL_LIB_CTX* context = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* defaults = nullptr;
};

struct Hash {
    EVP_MD_CTX* context = nullptr;
    // Holds the result after finalising, because the context can be finalised only once while
    // several keys may be derived from it.
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int digestLength = 0;
    bool finished = false;
};

struct Key {
    EVP_CIPHER_CTX* context = nullptr;
};

namespace {

// Windows' NTE_BAD_* numbers keep the log comparable; the last error carries them.
constexpr uint32_t kNteBadKey = 0x80090003;
constexpr uint32_t kNteBadAlgorithm = 0x80090008;
constexpr uint32_t kNteBadFlags = 0x80090009;
constexpr uint32_t kNteFail = 0x80090020;

bool Fail(uint32_t error) {
    SetLastError(error);
    return false;
}

}  // namespace

bool AcquireContext(Provider*& provider, uint32_t flags) {
    provider = nullptr;
    if ((flags & kVerifyContext) != kVerifyContext) return Fail(kNteBadFlags);
    auto* made = new Provider;
    made->context = OSSL_LIB_CTX_new();
    if (made->context) {
        // RC4 lives in the legacy provider and MD5 in the default one. Loading any provider
        // explicitly stops OpenSSL from loading the default one by itself, so both are named.
        made->legacy = OSSL_PROVIDER_load(made->context, "legacy");
        made->defaults = OSSL_PROVIDER_load(made->context, "default");
    }
    if (!made->context || !made->legacy || !made->defaults) {
        (void)ReleaseContext(made);  // what was loaded goes again; the failure is reported below
        return Fail(kNteFail);
    }
    provider = made;
    SetLastError(kErrSuccess);
    return true;
}

bool ReleaseContext(Provider* provider) {
    if (!provider) return Fail(kErrInvalidParameter);
    // The providers go before the context they were loaded into. The separate null checks let
    // AcquireContext pass in a half-built object.
    if (provider->defaults) OSSL_PROVIDER_unload(provider->defaults);
    if (provider->legacy) OSSL_PROVIDER_unload(provider->legacy);
    if (provider->context) OSSL_LIB_CTX_free(provider->context);
    delete provider;
    return true;
}

bool CreateMd5Hash(Provider* provider, Hash*& hash) {
    hash = nullptr;
    if (!provider) return Fail(kErrInvalidParameter);
    EVP_MD* md5 = EVP_MD_fetch(provider->context, "MD5", nullptr);
    if (!md5) return Fail(kNteBadAlgorithm);
    auto* made = new Hash;
    made->context = EVP_MD_CTX_new();
    bool ok = made->context && EVP_DigestInit_ex2(made->context, md5, nullptr) == 1;
    // The digest context holds its own reference by now, so this one is dropped whether or not the
    // initialisation worked.
    EVP_MD_free(md5);
    if (!ok) {
        (void)DestroyHash(made);  // reported below
        return Fail(kNteFail);
    }
    hash = made;
    return true;
}

bool HashData(Hash* hash, const void* data, size_t length) {
    if (!hash || hash->finished) return Fail(kErrInvalidParameter);
    if (EVP_DigestUpdate(hash->context, data, length) != 1) return Fail(kNteFail);
    return true;
}

bool DestroyHash(Hash* hash) {
    if (!hash) return Fail(kErrInvalidParameter);
    EVP_MD_CTX_free(hash->context);
    // The digest doubles as key material. A plain memset just before the delete could be optimised
    // away; this call is not.
    OPENSSL_cleanse(hash->digest, sizeof(hash->digest));
    delete hash;
    return true;
}

bool DeriveRc4Key(Provider* provider, Hash* hash, uint32_t flags, Key*& key) {
    key = nullptr;
    if (!provider || !hash) return Fail(kErrInvalidParameter);
    if (flags != kKeyLength128) return Fail(kNteBadFlags);
    // Only the first derivation finalises; later ones reuse the stored digest and so give the same
    // key.
    if (!hash->finished) {
        if (EVP_DigestFinal_ex(hash->context, hash->digest, &hash->digestLength) != 1) return Fail(kNteFail);
        hash->finished = true;
    }
    // No key length is passed to the cipher, so RC4 reads its default of 16 bytes from the digest,
    // exactly what MD5 yields.
    if (hash->digestLength != 16) return Fail(kNteBadKey);
    EVP_CIPHER* rc4 = EVP_CIPHER_fetch(provider->context, "RC4", nullptr);
    if (!rc4) return Fail(kNteBadAlgorithm);
    auto* made = new Key;
    made->context = EVP_CIPHER_CTX_new();
    bool ok = made->context && EVP_EncryptInit_ex2(made->context, rc4, hash->digest, nullptr, nullptr) == 1;
    EVP_CIPHER_free(rc4);
    if (!ok) {
        (void)DestroyKey(made);  // reported below
        return Fail(kNteFail);
    }
    key = made;
    return true;
}

bool Encrypt(Key* key, uint8_t* buffer, uint32_t& length, uint32_t bufferSize) {
    // OpenSSL takes the length as an int; a value above 0x7FFFFFFF would turn negative in the
    // cast.
    if (!key || !buffer || length > bufferSize || length > 0x7FFFFFFF) return Fail(kErrInvalidParameter);
    int produced = 0;
    // Works in place. RC4 is a stream cipher, so the output is as long as the input and the key's
    // position moves on: two calls of 10 bytes give the same bytes as one call of 20.
    if (EVP_EncryptUpdate(key->context, buffer, &produced, buffer, static_cast<int>(length)) != 1)
        return Fail(kNteFail);
    int tail = 0;
    if (EVP_EncryptFinal_ex(key->context, buffer + produced, &tail) != 1) return Fail(kNteFail);
    length = static_cast<uint32_t>(produced + tail);
    return true;
}

bool DestroyKey(Key* key) {
    if (!key) return Fail(kErrInvalidParameter);
    EVP_CIPHER_CTX_free(key->context);
    delete key;
    return true;
}

bool Sha1(const void* data, size_t length, uint8_t (&digest)[kSha1Length]) {
    if (!data && length != 0) return Fail(kErrInvalidParameter);
    unsigned int produced = 0;
    if (EVP_Digest(data, length, digest, &produced, EVP_sha1(), nullptr) != 1 || produced != kSha1Length)
        return Fail(kNteFail);
    return true;
}

bool RandomBytes(void* buffer, size_t length) {
    if (!buffer && length != 0) return Fail(kErrInvalidParameter);
    auto* out = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        // RAND_bytes counts in int, so a 3 GiB request is served as 2147483647 bytes and then
        // 1073741825.
        const int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
        if (RAND_bytes(out, chunk) != 1) return Fail(kNteFail);
        out += chunk;
        length -= static_cast<size_t>(chunk);
    }
    return true;
}

}  // namespace platform::crypt
