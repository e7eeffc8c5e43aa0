// skv-scramble IN OUT: writes OUT as the scrambled image of IN. The scramble is its own inverse, so
// the same command unscrambles. OUT is replaced only once it is completely written.
#include <cstdio>
#include <cstring>
#include <vector>

#include "BuildSettings.h"
#include "common/XmlParser.h"
#include "platform/LastError.h"
#include "platform/Text.h"

namespace {

// Copies IN to OUT in blocks through a plain reader and a writer that applies the XOR. A run calls
// PreRead and PreWrite, loops over ReadBuffer and WriteBuffer, and ends with PostRead and
// PostWrite; an error return skips the closing calls.
void Usage(FILE* to) {
    std::fprintf(to,
                 "Usage: skv-scramble IN OUT\n"
                 "Scrambles IN into OUT with the build's one-byte key (0x%02X); the same command\n"
                 "unscrambles. OUT may be IN. OUT is replaced only when the whole file was written.\n",
                 static_cast<unsigned>(SKV_SCRAMBLE_KEY_VALUE));
}

// Call this right after the failed step, because another platform call could change the last error
// it prints.
int Fail(const char* what, const char* path) {
    std::fprintf(stderr, "skv-scramble: cannot %s %s (error %u)\n", what, path, platform::GetLastError());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage(stdout);
            return 0;
        }
    }
    if (argc != 3) {
        Usage(stderr);
        return 2;
    }

    DefaultXmlBufferProvider in(platform::Utf8ToUtf16(argv[1]));
    XOrEncryptBufferConsumer out(platform::Utf8ToUtf16(argv[2]));
    // The input is opened first, so an unreadable IN is reported before the output is prepared.
    if (!in.PreRead()) return Fail("read", argv[1]);
    if (!out.PreWrite()) return Fail("write", argv[2]);

    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        uint32_t count = 0;
        if (!in.ReadBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()), count))
            return Fail("read", argv[1]);
        // A successful read of zero bytes marks the end of the input, so an empty IN goes straight
        // to the closing calls.
        if (count == 0) break;
        if (!out.WriteBuffer(buffer.data(), count)) return Fail("write", argv[2]);
    }
    in.PostRead();
    if (!out.PostWrite(true)) return Fail("write", argv[2]);
    return 0;
}
