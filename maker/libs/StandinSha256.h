// SHA-256 for the stand-ins, which link neither the core nor its crypto: OpenSSL's digest on Linux
// (StandinSha256.cpp), BCrypt's on Windows (StandinSha256Win32.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace standin {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False once anything failed; the digest is then empty.
    bool Update(const char* data, size_t size);
    // The digest in lower-case hex, or empty when the hash failed.
    std::string HexDigest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

inline std::string Hex(const unsigned char* bytes, size_t size) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (size_t k = 0; k < size; ++k) {
        out += kHex[bytes[k] >> 4];
        out += kHex[bytes[k] & 15];
    }
    return out;
}

}  // namespace standin
