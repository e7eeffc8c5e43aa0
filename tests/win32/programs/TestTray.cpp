// A tray for the tray tests: owns the window of class "SKYVANETRAY" and title "SkyvaneTray", writes
// "started PID ARGUMENTS" into tray-started.log beside itself, and ends on the stop request
// (WM_COPYDATA with dwData 2) unless started with --ignore-stop. Every message is answered, except
// that with --hang the first one stops the window for good.
// clang-format off
#include <windows.h>
// clang-format on

#include <string>

namespace {

bool ignoreStop = false;
bool hang = false;

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
        if (hang) ::Sleep(INFINITE);
        const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (copy->dwData == 2 && !ignoreStop) ::PostQuitMessage(0);
        return TRUE;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

void Log(const std::wstring& line) {
    wchar_t program[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring log(program);
    log = log.substr(0, log.find_last_of(L'\\') + 1) + L"tray-started.log";
    HANDLE file = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    int size = ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 0 ? size - 1 : 0, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, text.data(), size, nullptr, nullptr);
    text += "\n";
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR arguments, int) {
    std::wstring line = arguments ? arguments : L"";
    ignoreStop = line.find(L"--ignore-stop") != std::wstring::npos;
    hang = line.find(L"--hang") != std::wstring::npos;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"SKYVANETRAY";
    if (!::RegisterClassW(&windowClass)) return 3;
    HWND window = ::CreateWindowExW(0, L"SKYVANETRAY", L"SkyvaneTray", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                                    nullptr, nullptr, instance, nullptr);
    if (!window) return 4;
    // Logged once the window exists, so a test that read the line can send to it.
    Log(L"started " + std::to_wstring(::GetCurrentProcessId()) + L" " + line);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    return 0;
}
