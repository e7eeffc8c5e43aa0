// skv-scanner: the scanner's stand-in, deployed as "skyvane.bin". Started by the launcher with its
// name and the launch ticket's two numbers, it deciphers the ticket with the build's pass phrase,
// prints the origin time it read and writes it to "skyvane.origin" beside itself, so that a test can
// compare it with the launcher's "TICKET:Origin" line.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "BuildSettings.h"
#include "Quenta.client.common/Ticket.h"
#include "platform/AtomicFile.h"
#include "platform/Process.h"

namespace {

// Hexadecimal digits only (no sign, prefix or blank), at most 32 bits: what the launcher writes.
bool ParseHex(const char* text, uint32_t& value) {
    const char* end = text + std::strlen(text);
    auto [stop, error] = std::from_chars(text, end, value, 16);
    return error == std::errc() && stop == end && text != end;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf(
            "Usage: skyvane.bin HIGH LOW\n"
            "Deciphers the launch ticket (two hexadecimal numbers, high half first) and prints\n"
            "  origin HIGH LOW\n"
            "with the FILETIME it holds (%%8X %%8X, as the launcher logs it); writes the same line to\n"
            "skyvane.origin beside this program. Exit 2 for a malformed ticket.\n");
        return 0;
    }
    uint32_t high = 0, low = 0;
    if (argc != 3 || !ParseHex(argv[1], high) || !ParseHex(argv[2], low)) {
        std::fprintf(stderr, "skyvane.bin: expected the two ticket numbers\n");
        return 2;
    }
    const uint64_t ticket = (uint64_t{high} << 32) | low;
    uint64_t enciphered = 0;  // what the cipher read: the ticket itself
    const uint64_t plain = ApplyTicketCipher(
        SKV_TICKET_PASSPHRASE_TEXT, [ticket] { return ticket; }, enciphered);
    char line[64];
    std::snprintf(line, sizeof(line), "origin %8X %8X\n", static_cast<unsigned>(plain >> 32),
                  static_cast<unsigned>(plain));
    std::fputs(line, stdout);

    std::string path = platform::GetModuleFileName();
    if (path.empty()) return 1;
    path = path.substr(0, path.rfind(platform::kPathSeparatorNarrow) + 1) + "skyvane.origin";
    return platform::ReplaceFile(path, line, std::strlen(line)) ? 0 : 1;
}
