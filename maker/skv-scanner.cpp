// skv-scanner: the scanner's stand-in, deployed as "skyvane.bin". Started by the launcher with its
// name and the launch ticket's two numbers, it deciphers the ticket with the build's pass phrase,
// prints the origin time it read and writes it to "skyvane.origin" beside itself, so that a test can
// compare it with the launcher's "TICKET:Origin" line.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BuildSettings.h"
#include "Quenta.client.common/Ticket.h"
#include "platform/AtomicFile.h"

namespace {

bool ParseHex(const char* text, uint32_t& value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    unsigned long number = std::strtoul(text, &end, 16);
    if (*end != '\0' || number > 0xFFFFFFFFul) return false;
    value = static_cast<uint32_t>(number);
    return true;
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

    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    std::string path(self);
    path = path.substr(0, path.find_last_of('/') + 1) + "skyvane.origin";
    return platform::ReplaceFile(path, line, std::strlen(line)) ? 0 : 1;
}
