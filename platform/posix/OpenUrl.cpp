// Opening an address with the desktop's opener: xdg-open from the PATH, started without a shell
// and not waited for, as the Windows shell's open verb returns at once.
#include <string>

#include "platform/ChildProcess.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Ui.h"

namespace platform::ui {

bool OpenUrl(const std::u16string& url, std::string& why) {
    ProcessStart start;
    start.program = FindProgramOnPath("xdg-open");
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
