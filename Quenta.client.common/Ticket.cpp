/*
 * Turns a moment in time into an eight-byte enciphered number and its printable form. The clock
 * reading becomes a 100-nanosecond count, which passes as a callback into the cipher routine and
 * is read there only once the key exists. The routine builds provider, hash and key in that order,
 * and whichever step fails, control reaches the same cleanup. A result of 0 therefore stands for
 * failure, with the details in the log.
 */
#include "Quenta.client.common/Ticket.h"

#include <cstdio>
#include <cstring>

#include "BuildSettings.h"
#include "common/Logger.h"
#include "platform/Crypto.h"
#include "platform/LastError.h"
#include "platform/Text.h"

namespace {

constexpr size_t kHashedBytes = 15;  // the phrase's character count, given to the hash as bytes
constexpr uint32_t kBlockBytes = 8;
constexpr uint32_t kBufferBytes = 16;

// Days from 1 January 1970, negative before it. Years are counted from March, so a leap day falls
// at the end of its year and needs no special case. For 1 January 1601, y becomes 1600, era 4 and
// doy 306, which gives 584388 + 306 - 719468 = -134774.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

uint64_t SystemTimeToFileTime(const platform::SystemTime& t) {
    // Subtracting the day number of 1601 moves the epoch: 1 January 1970 yields 0 - (-134774) =
    // 134774 days.
    const int64_t days = DaysFromCivil(t.year, t.month, t.day) - DaysFromCivil(1601, 1, 1);
    const int64_t seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    return static_cast<uint64_t>(seconds) * 10000000ull + static_cast<uint64_t>(t.milliseconds) * 10000ull;
}

uint64_t ApplyTicketCipher(const std::u16string& phrase, const std::function<uint64_t()>& plaintext,
                           uint64_t& origin) {
    namespace crypt = platform::crypt;
    origin = 0;
    uint64_t ticket = 0;
    crypt::Provider* provider = nullptr;
    crypt::Hash* hash = nullptr;
    crypt::Key* key = nullptr;

    // The phrase as UTF-16LE bytes, whatever this machine's byte order.
    uint8_t phraseBytes[64] = {};
    // Takes at most 32 UTF-16 units; bytes after a shorter phrase stay zero.
    for (size_t i = 0; i < phrase.size() && 2 * i + 1 < sizeof(phraseBytes); ++i) {
        phraseBytes[2 * i] = static_cast<uint8_t>(phrase[i] & 0xFF);
        phraseBytes[2 * i + 1] = static_cast<uint8_t>(phrase[i] >> 8);
    }

    // The lambda lets each failed step return early and still reach the cleanup below.
    [&] {
        // The second attempt, asking for a new key set, runs only when the first fails; the error
        // is logged when both do.
        if (!crypt::AcquireContext(provider, crypt::kVerifyContext) &&
            !crypt::AcquireContext(provider, crypt::kVerifyContext | crypt::kNewKeySet)) {
            LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptAcquireContext!", platform::GetLastError());
            return;
        }
        LOG(LOG_TRACE, "TICKET:A cryptographic provider has been acquired.");
        if (!crypt::CreateMd5Hash(provider, hash)) {
            LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptCreateHash!", platform::GetLastError());
            return;
        }
        LOG(LOG_TRACE, "TICKET:A hash object has been created.");
        if (!crypt::HashData(hash, phraseBytes, kHashedBytes)) {
            LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptHashData.", platform::GetLastError());
            return;
        }
        LOG(LOG_TRACE, "TICKET:The password has been added to the hash.");
        if (!crypt::DeriveRc4Key(provider, hash, crypt::kKeyLength128, key)) {
            LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptDeriveKey!", platform::GetLastError());
            return;
        }
        LOG(LOG_TRACE, "TICKET:An encryption key is derived from the password hash.");
        uint8_t buffer[kBufferBytes] = {};
        LOG(LOG_TRACE, "TICKET:Memory has been allocated for the buffer.");
        // Read this late, origin stays 0 if any key step failed; if encryption itself fails,
        // origin is set but the ticket is 0.
        origin = plaintext();
        for (uint32_t i = 0; i < kBlockBytes; ++i) buffer[i] = static_cast<uint8_t>(origin >> (8 * i));
        uint32_t length = kBlockBytes;
        if (!crypt::Encrypt(key, buffer, length, kBufferBytes)) {
            LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptEncrypt.", platform::GetLastError());
        } else if (length != kBlockBytes) {
            LOG(LOG_ERROR, "Inconsistent encrypted block size(%lu bytes)", length);
        } else {
            for (uint32_t i = 0; i < kBlockBytes; ++i) ticket |= static_cast<uint64_t>(buffer[i]) << (8 * i);
        }
    }();

    // Hash and key go before the provider they were made from. A failure here is only logged and
    // leaves the ticket unchanged.
    if (hash && !crypt::DestroyHash(hash))
        LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptDestroyHash.", platform::GetLastError());
    if (key && !crypt::DestroyKey(key))
        LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptDestroyKey!", platform::GetLastError());
    if (provider && !crypt::ReleaseContext(provider))
        LOG(LOG_ERROR, "TICKET:Error(%lu) during CryptReleaseContext!", platform::GetLastError());
    LOG(LOG_TRACE, "TICKET:Origin %8X %8X", static_cast<uint32_t>(origin >> 32),
        static_cast<uint32_t>(origin));
    return ticket;
}

uint64_t CreateLaunchTicket(uint64_t* origin) {
    // A local takes the value because the cipher needs a reference while the caller may pass null.
    uint64_t read = 0;
    uint64_t ticket = ApplyTicketCipher(
        SKV_TICKET_PASSPHRASE_TEXT, [] { return SystemTimeToFileTime(platform::GetSystemTime()); }, read);
    if (origin) *origin = read;
    return ticket;
}

std::u16string FormatTicket(uint64_t ticket) {
    char text[24];
    // Halves are not zero-padded: 0x0000000A00000001 prints as "A 1". The longest text is 17
    // characters plus the terminator.
    std::snprintf(text, sizeof(text), "%X %X", static_cast<unsigned>(ticket >> 32),
                  static_cast<unsigned>(ticket));
    return platform::Utf8ToUtf16(text);
}
