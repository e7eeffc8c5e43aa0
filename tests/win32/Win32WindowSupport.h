// What the window suites share: keys and clicks through SendInput, the screen read pixel by pixel,
// another process's windows waited for with a deadline, and the deployment's window files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The dialog's headers before windows.h: they name the same controls and styles as constants.
#include "Downloader/MainDlgControls.h"
#include "Win32TestSupport.h"
#include "platform/Text.h"
#include "platform/win32/WindowsApi.h"
#include "support/ScreenPixels.h"

namespace win32test {

inline constexpr wchar_t kMainTitle[] = L"Skyvane Download";
inline constexpr wchar_t kBoxCaption[] = L"Zorvik Labs Skyvane";

// A folder of the build machine as Wine sees it (drive Z: is its root).
inline std::filesystem::path HostPath(const std::string& unixPath) {
    return std::filesystem::path(L"Z:" + ToWide(platform::Utf8ToUtf16(unixPath)));
}

// The deployment's window files in a folder.
inline void CopyWindowFiles(const std::filesystem::path& folder) {
    std::filesystem::copy_file(HostPath(SKV_SOURCE_DIR "/assets/dlstr.xml"), folder / "dlstr.xml");
    std::filesystem::copy_file(HostPath(SKV_SOURCE_DIR "/assets/Skyvane_downloader.bmp"),
                               folder / "Skyvane_downloader.bmp");
}

inline void SendKeys(const std::vector<WORD>& keys) {
    std::vector<INPUT> inputs;
    for (WORD key : keys) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        inputs.push_back(input);
    }
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = *it;
        input.ki.dwFlags = KEYEVENTF_KEYUP;
        inputs.push_back(input);
    }
    ASSERT_EQ(::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)), inputs.size());
}

inline void MouseButton(DWORD flag) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = flag;
    ASSERT_EQ(::SendInput(1, &input, sizeof input), 1u);
}

// Moves the mouse as a hardware move does (absolute, in the 0..65535 screen space).
inline void MouseTo(int x, int y) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = MulDiv(x, 65535, ::GetSystemMetrics(SM_CXSCREEN) - 1);
    input.mi.dy = MulDiv(y, 65535, ::GetSystemMetrics(SM_CYSCREEN) - 1);
    input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    ASSERT_EQ(::SendInput(1, &input, sizeof input), 1u);
}

// The whole screen as the desktop shows it, whichever process drew it.
inline skvtest::Shot Screenshot() {
    skvtest::Shot shot;
    HDC screen = ::GetDC(nullptr);
    shot.width = ::GetSystemMetrics(SM_CXSCREEN);
    shot.height = ::GetSystemMetrics(SM_CYSCREEN);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = shot.width;
    info.bmiHeader.biHeight = -shot.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC memory = ::CreateCompatibleDC(screen);
    HGDIOBJ previous = ::SelectObject(memory, bitmap);
    ::BitBlt(memory, 0, 0, shot.width, shot.height, screen, 0, 0, SRCCOPY);
    ::GdiFlush();
    const auto* source = static_cast<const uint32_t*>(bits);
    shot.pixels.assign(source, source + static_cast<size_t>(shot.width) * shot.height);
    for (uint32_t& pixel : shot.pixels) pixel &= 0xFFFFFF;
    ::SelectObject(memory, previous);
    ::DeleteDC(memory);
    ::DeleteObject(bitmap);
    ::ReleaseDC(nullptr, screen);
    return shot;
}

// A window's text; another process's window answers from the system's copy, without a message.
inline std::string WindowText(HWND window) {
    wchar_t text[1024] = {};
    const int length = ::GetWindowTextW(window, text, 1024);
    return platform::Utf16ToUtf8(ToU16(std::wstring(text, static_cast<size_t>(length > 0 ? length : 0))));
}

// Another process's window of this class and title, once it is on screen; null when the process
// ended without it or it did not come before the deadline. Between looks the wait is on the process,
// so its end cuts the wait short.
inline HWND WaitForWindow(HANDLE process, const wchar_t* className, const wchar_t* title,
                          DWORD timeoutMs = kChildTimeoutMs) {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    ::WaitForInputIdle(process, timeoutMs);
    do {
        HWND window = ::FindWindowW(className, title);
        if (window && ::IsWindowVisible(window)) return window;
        if (::WaitForSingleObject(process, 1) == WAIT_OBJECT_0) return nullptr;
    } while (::GetTickCount64() < deadline);
    return nullptr;
}

}  // namespace win32test
