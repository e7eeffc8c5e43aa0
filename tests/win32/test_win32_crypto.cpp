// The launch ticket through CryptoAPI and SHA-1/random through CNG: the system's providers must give
// the bytes the scanner expects.
#include <gtest/gtest.h>

#include "Quenta.client.common/Ticket.h"
#include "platform/Crypto.h"
#include "platform/LastError.h"

namespace {

namespace crypt = platform::crypt;

constexpr uint64_t kPlain = 0x0807060504030201ull;  // bytes 01 02 .. 08

// The ticket bytes of the cipher for a phrase, a key-length flag and the plaintext above, straight
// through the platform calls.
std::vector<uint8_t> Encipher(const std::u16string& phrase, uint32_t keyFlags) {
    crypt::Provider* provider = nullptr;
    crypt::Hash* hash = nullptr;
    crypt::Key* key = nullptr;
    std::vector<uint8_t> out;
    EXPECT_TRUE(crypt::AcquireContext(provider, crypt::kVerifyContext)) << platform::GetLastError();
    if (!provider) return out;
    uint8_t bytes[32] = {};
    for (size_t i = 0; i < phrase.size() && 2 * i + 1 < sizeof bytes; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(phrase[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(phrase[i] >> 8);
    }
    if (crypt::CreateMd5Hash(provider, hash) && crypt::HashData(hash, bytes, 15) &&
        crypt::DeriveRc4Key(provider, hash, keyFlags, key)) {
        uint8_t buffer[16] = {};
        for (int i = 0; i < 8; ++i) buffer[i] = static_cast<uint8_t>(kPlain >> (8 * i));
        uint32_t length = 8;
        if (crypt::Encrypt(key, buffer, length, sizeof buffer)) out.assign(buffer, buffer + length);
    }
    if (key) {
        EXPECT_TRUE(crypt::DestroyKey(key));
    }
    if (hash) {
        EXPECT_TRUE(crypt::DestroyHash(hash));
    }
    EXPECT_TRUE(crypt::ReleaseContext(provider));
    return out;
}

TEST(Win32Ticket, CryptoApiGivesTheReferenceVector) {
    const std::vector<uint8_t> expected = {0x6a, 0x55, 0x9d, 0x2a, 0x6f, 0xfd, 0x4d, 0x7c};
    EXPECT_EQ(Encipher(u"abcdefghijklmno", crypt::kKeyLength128), expected);
    uint64_t origin = 0;
    EXPECT_EQ(ApplyTicketCipher(
                  u"abcdefghijklmno", [] { return kPlain; }, origin),
              0x7C4DFD6F2A9D556Aull);
    EXPECT_EQ(origin, kPlain);
}

TEST(Win32Ticket, TheKeyLengthFlagReachesTheProvider) {
    // A 40-bit key is salted and shorter: another stream, so the 128-bit flag is what gives the vector.
    const std::vector<uint8_t> shortKey = Encipher(u"abcdefghijklmno", 0x00280000);
    ASSERT_EQ(shortKey.size(), 8u);
    EXPECT_NE(shortKey, Encipher(u"abcdefghijklmno", crypt::kKeyLength128));
}

TEST(Win32Ticket, MisuseIsRefusedWithTheSystemsNumbers) {
    crypt::Provider* provider = nullptr;
    // Flags the provider does not know.
    EXPECT_FALSE(crypt::AcquireContext(provider, 0x12345678));
    EXPECT_EQ(provider, nullptr);
    EXPECT_NE(platform::GetLastError(), 0u);

    ASSERT_TRUE(crypt::AcquireContext(provider, crypt::kVerifyContext));
    crypt::Hash* hash = nullptr;
    ASSERT_TRUE(crypt::CreateMd5Hash(provider, hash));
    crypt::Key* key = nullptr;
    ASSERT_TRUE(crypt::DeriveRc4Key(provider, hash, crypt::kKeyLength128, key));
    uint8_t buffer[8] = {};
    uint32_t length = 9;
    EXPECT_FALSE(crypt::Encrypt(key, buffer, length, sizeof buffer)) << "more data than room";
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidParameter);
    EXPECT_FALSE(crypt::HashData(nullptr, buffer, 1));
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidParameter);
    EXPECT_TRUE(crypt::DestroyKey(key));
    EXPECT_TRUE(crypt::DestroyHash(hash));
    EXPECT_TRUE(crypt::ReleaseContext(provider));
    EXPECT_FALSE(crypt::ReleaseContext(nullptr));
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidParameter);
}

// One moment's ticket under the deployment's phrase, as both builds must make it: the Windows build
// through CryptoAPI, the Linux build through OpenSSL (the same constant is in test_launch.cpp).
TEST(Win32Ticket, TheSameMomentGivesTheSameTicketOnEveryBuild) {
    const uint64_t moment = SystemTimeToFileTime({2026, 12, 3, 16, 21, 0, 0, 123});
    EXPECT_EQ(moment, 0x01DD8DA069DB0CB0ull);
    uint64_t origin = 0;
    const uint64_t ticket = ApplyTicketCipher(
        u"SkyvaneTicket15", [moment] { return moment; }, origin);
    EXPECT_EQ(origin, moment);
    EXPECT_EQ(ticket, 0x78E9D44A0EAA7448ull);
    EXPECT_EQ(FormatTicket(ticket), u"78E9D44A EAA7448");
}

}  // namespace
