#include "platform/WindowMessage.h"

#include "platform/LastError.h"
#include "platform/win32/WindowsApi.h"

namespace platform {

std::string WindowSocketPath(const std::u16string&, const std::u16string&) {
    // The window itself receives the message here: there is no socket to name.
    return {};
}

SendResult SendCopyData(const std::u16string& className, const std::u16string& title, uint64_t dwData,
                        const std::string& data, uint32_t timeoutMs) {
    HWND window = ::FindWindowW(win32::Wide(className), win32::Wide(title));
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return SendResult::NoWindow;
    }
    COPYDATASTRUCT copy{};
    copy.dwData = static_cast<ULONG_PTR>(dwData);
    copy.cbData = static_cast<DWORD>(data.size());
    copy.lpData = data.empty() ? nullptr : const_cast<char*>(data.data());
    DWORD_PTR result = 0;
    // SendMessageW would wait for as long as the window takes; a hung one is given up at once.
    if (!::SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy),
                               SMTO_BLOCK | SMTO_ABORTIFHUNG, timeoutMs, &result)) {
        if (::GetLastError() == ERROR_SUCCESS) SetLastError(kErrTimeout);
        return SendResult::NoAnswer;
    }
    SetLastError(kErrSuccess);
    return SendResult::Handled;
}

// A program's side is its window procedure on Windows: these socket forms do not exist here.
bool ReadCopyData(int, CopyDataMessage& message) {
    message = {};
    SetLastError(kErrNotSupported);
    return false;
}

bool AnswerCopyData(int, uint64_t) {
    SetLastError(kErrNotSupported);
    return false;
}

}  // namespace platform
