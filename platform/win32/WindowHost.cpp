/*
 * Runs a hidden window on the calling thread and hands each WM_COPYDATA it gets to a callback,
 * whose answer goes back to the sender as the message result. ServeWindow registers the class,
 * creates the window and blocks in the message loop, while WindowProcedure finds the callback
 * through a pointer kept in the window's user data. An answer with close set posts WM_QUIT, which
 * ends the loop; window and class are then taken down.
 */
#include "platform/WindowHost.h"

#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/win32/WindowsApi.h"

namespace platform {

namespace {

// Lives on ServeWindow's stack and borrows the caller's callback, so both must outlast the window.
struct Served {
    const std::function<WindowAnswer(const CopyDataMessage&)>* handle;
};

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Still null for messages sent ahead of WM_NCCREATE, such as WM_GETMINMAXINFO; those take the
    // default path.
    auto* served = reinterpret_cast<Served*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && served) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        CopyDataMessage received;
        received.message = kWmCopyData;
        received.dwData = data->dwData;
        // The sender's block is valid only during this message, hence the copy. The length is
        // cbData, so zero bytes inside are kept.
        if (data->lpData && data->cbData > 0)
            received.data.assign(static_cast<const char*>(data->lpData), data->cbData);
        const WindowAnswer answer = (*served->handle)(received);
        // The loop ends after this message has been answered: the sender gets the result first.
        if (answer.close) ::PostQuitMessage(0);
        return static_cast<LRESULT>(answer.result);
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

bool ServeWindow(const std::u16string& className, const std::u16string& title,
                 const std::function<void(const std::string&)>& ready,
                 const std::function<WindowAnswer(const CopyDataMessage&)>& handle) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = win32::Wide(className);
    if (!::RegisterClassExW(&windowClass)) return false;
    Served served{&handle};
    // A top-level window, never shown: FindWindowW does not see message-only windows.
    HWND window =
        ::CreateWindowExW(0, win32::Wide(className), win32::Wide(title), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, &served);
    if (!window) {
        // Read before UnregisterClassW can overwrite it.
        const DWORD error = ::GetLastError();
        ::UnregisterClassW(win32::Wide(className), instance);
        SetLastError(error);
        return false;
    }
    ready("window " + Utf16ToUtf8(className) + " " + Utf16ToUtf8(title));
    MSG message;
    BOOL got;
    // GetMessageW gives 0 for WM_QUIT and -1 on failure, so a plain non-zero test would keep
    // looping on an error.
    while ((got = ::GetMessageW(&message, nullptr, 0, 0)) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    const DWORD error = got < 0 ? ::GetLastError() : 0;
    ::DestroyWindow(window);
    ::UnregisterClassW(win32::Wide(className), instance);
    SetLastError(error);
    return got == 0;
}

}  // namespace platform
