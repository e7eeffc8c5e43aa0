// The platform's SHA-1 and random bytes, which the machine GUID and the installation GUID rest on.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "platform/Crypto.h"
#include "platform/LastError.h"

namespace {

namespace crypt = platform::crypt;

// Each byte gives two lowercase digits, with the zero padding keeping the leading digit: 0x0a
// becomes "0a", not "a", so a 20-byte digest gives 40 characters. The three chars of pair hold two
// digits and the terminator.
std::string Hex(const uint8_t* bytes, size_t length) {
    std::string out;
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out += pair;
    }
    return out;
}

TEST(Sha1, MatchesTheStandardVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        // A byte of every value, NUL included: the data is bytes, not text.
        {std::string("\x00\xff\x80", 3), "e4bc8a01806054986edd720593bc12f760eca5b9"},
    };
    for (const auto& [input, digest] : cases) {
        uint8_t out[crypt::kSha1Length] = {};
        ASSERT_TRUE(crypt::Sha1(input.data(), input.size(), out)) << input.size();
        EXPECT_EQ(Hex(out, sizeof out), digest) << "input of " << input.size() << " bytes";
    }
}

TEST(Sha1, RefusesMissingData) {
    uint8_t out[crypt::kSha1Length] = {};
    // The last error is cleared first, so the code read afterwards can only come from the refused
    // call and not from an earlier one.
    platform::SetLastError(0);
    EXPECT_FALSE(crypt::Sha1(nullptr, 3, out));
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidParameter);
    EXPECT_TRUE(crypt::Sha1(nullptr, 0, out)) << "no bytes need no buffer";
    EXPECT_EQ(Hex(out, sizeof out), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(RandomBytes, FillsTheWholeBufferDifferentlyEachTime) {
    // Bytes of a 4096-byte draw that stay at the marker would show a buffer filled only in part.
    std::set<std::string> draws;
    for (int round = 0; round < 4; ++round) {
        std::string buffer(4096, '\xA5');
        ASSERT_TRUE(crypt::RandomBytes(buffer.data(), buffer.size()));
        size_t unchanged = 0;
        // A random byte equals the marker once in 256 times, so 4096 / 256 = 16 matches are
        // expected. The limit of 64 leaves room for chance, yet a buffer with even 64 unwritten
        // bytes fails.
        for (char c : buffer) unchanged += c == '\xA5';
        EXPECT_LT(unchanged, 64u) << "about 16 expected";
        size_t tailUnchanged = 0;
        // The last 32 bytes are counted apart, because a short unfilled tail would pass the limit
        // of 64 above. Chance gives about 32 / 256 = 0.125 matches, while an untouched tail gives
        // 32.
        for (size_t i = buffer.size() - 32; i < buffer.size(); ++i) tailUnchanged += buffer[i] == '\xA5';
        EXPECT_LT(tailUnchanged, 8u) << "the end of the buffer is filled too";
        draws.insert(buffer);
    }
    // The set drops duplicates, so a size of four means that no two draws were equal.
    EXPECT_EQ(draws.size(), 4u);
}

TEST(RandomBytes, RefusesAMissingBuffer) {
    platform::SetLastError(0);
    EXPECT_FALSE(crypt::RandomBytes(nullptr, 16));
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidParameter);
    // A null pointer is refused only together with a length above zero; a request for nothing
    // succeeds.
    EXPECT_TRUE(crypt::RandomBytes(nullptr, 0));
}

}  // namespace
