// STUB(win32): Windows backend (3 of 3)
// The Win32 progress window is not built yet: window mode refuses to start with a message, and
// silent runs (SilentUpdate) need no window.
#include "platform/Ui.h"

#include "platform/LastError.h"

namespace platform::ui {

bool Initialize(std::string& error) {
    error = "the progress window is not available in this Windows build yet (use SilentUpdate)";
    SetLastError(kErrCallNotImplemented);
    return false;
}

std::unique_ptr<Window> CreateDialogWindow(WindowEvents&, const std::u16string&) {
    SetLastError(kErrCallNotImplemented);
    return nullptr;
}

bool OpenUrl(const std::u16string&, std::string& why) {
    why = "opening a web site is not available in this Windows build yet";
    SetLastError(kErrCallNotImplemented);
    return false;
}

void RunOnUiThread(const std::function<void()>&) {
    // No window thread exists: nothing to observe, and a caller must not wait for one.
    SetLastError(kErrCallNotImplemented);
}

}  // namespace platform::ui
