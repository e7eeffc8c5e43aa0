// The cryptographic service provider's calls the launch ticket needs (acquire a provider, MD5 hash,
// derive an RC4 key from it, encipher), in the shape of the Windows calls, and the SHA-1 digest and
// random bytes the core needs elsewhere. Every call that fails sets the last error and returns false.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::crypt {

struct Provider;
struct Hash;
struct Key;

// Provider flags: no key container; create one (accepted, nothing to create here).
inline constexpr uint32_t kVerifyContext = 0xF0000000;
inline constexpr uint32_t kNewKeySet = 0x00000008;
// CryptDeriveKey: key length in bits in the upper 16 bits.
inline constexpr uint32_t kKeyLength128 = 0x00800000;

// A private library context with the legacy (RC4, MD5) and default providers loaded, so that the
// process-wide default context is left as it was.
[[nodiscard]] bool AcquireContext(Provider*& provider, uint32_t flags);
[[nodiscard]] bool ReleaseContext(Provider* provider);

[[nodiscard]] bool CreateMd5Hash(Provider* provider, Hash*& hash);
[[nodiscard]] bool HashData(Hash* hash, const void* data, size_t length);
[[nodiscard]] bool DestroyHash(Hash* hash);

// An RC4 key of the length in the flags' upper 16 bits (only 128 here), taken from the hash's
// digest; the hash can still be destroyed on its own afterwards.
[[nodiscard]] bool DeriveRc4Key(Provider* provider, Hash* hash, uint32_t flags, Key*& key);
// Enciphers length bytes of buffer in place (a stream cipher: the length stays); bufferSize is
// the buffer's capacity.
[[nodiscard]] bool Encrypt(Key* key, uint8_t* buffer, uint32_t& length, uint32_t bufferSize);
[[nodiscard]] bool DestroyKey(Key* key);

inline constexpr size_t kSha1Length = 20;

// The SHA-1 digest of length bytes at data.
[[nodiscard]] bool Sha1(const void* data, size_t length, uint8_t (&digest)[kSha1Length]);

// length bytes from the system's cryptographically secure generator.
[[nodiscard]] bool RandomBytes(void* buffer, size_t length);

}  // namespace platform::crypt
