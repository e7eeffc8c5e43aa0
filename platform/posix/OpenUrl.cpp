// Opening an address with the desktop's opener: xdg-open from the PATH, started without a shell
// and not waited for, as the Windows shell's open verb returns at once.
#include <unistd.h>

#include <string>

#include "platform/ChildProcess.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Ui.h"

namespace platform::ui {

namespace {

std::string FindOnPath(const std::string& name) {
    std::string path = GetEnvironmentVariable("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string folder = path.substr(start, end - start);
        if (!folder.empty()) {
            std::string candidate = folder + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace

bool OpenUrl(const std::u16string& url, std::string& why) {
    ProcessStart start;
    start.program = FindOnPath("xdg-open");
    if (start.program.empty()) {
        why = "no xdg-open on the PATH (package xdg-utils)";
        return false;
    }
    start.arguments = {"xdg-open", Utf16ToUtf8(url)};
    start.input = ChildStream::Null;
    ChildProcess child;
    if (!child.Start(start)) {
        why = start.program + " could not be started (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // The opener runs on by itself; the launcher ends soon after and does not wait for it.
    (void)child.Detach();
    return true;
}

}  // namespace platform::ui
