// An autostart entry's "Exec=" value (after the string escapes) split into arguments; arguments
// written back as one line split back to themselves. The same bytes as a report address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/QLXUtility.h"
#include "platform/Autostart.h"
#include "platform/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> argv;
    if (platform::SplitExecLine(platform::UnescapeDesktopString(text), argv)) {
        if (argv.empty()) __builtin_trap();
        std::vector<std::string> back;
        if (!platform::SplitExecLine("p " + platform::JoinExecArguments(argv), back)) __builtin_trap();
        if (std::vector<std::string>(back.begin() + 1, back.end()) != argv) __builtin_trap();
    }
    std::u16string host, object;
    if (CrackReportUrl(platform::Utf8ToUtf16(text), host, object)) {
        if (host.empty() || object.empty() || object[0] != u'/') __builtin_trap();
    }
    return 0;
}
