// An autostart entry's "Exec=" value (after the string escapes) split into arguments; arguments
// written back as one line split back to themselves. The same bytes as a report address.
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "common/QLXUtility.h"
#include "platform/Autostart.h"
#include "platform/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(fuzz::Bytes(data, size));
    std::vector<std::string> argv;
    if (platform::SplitExecLine(platform::UnescapeDesktopString(text), argv)) {
        fuzz::Require(!argv.empty());
        std::vector<std::string> back;
        fuzz::Require(platform::SplitExecLine("p " + platform::JoinExecArguments(argv), back));
        fuzz::Require(std::vector<std::string>(back.begin() + 1, back.end()) == argv);
    }
    std::u16string host, object;
    if (CrackReportUrl(platform::Utf8ToUtf16(text), host, object)) {
        fuzz::Require(!host.empty() && !object.empty() && object[0] == u'/');
    }
    return 0;
}
