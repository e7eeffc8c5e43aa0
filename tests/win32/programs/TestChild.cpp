// A program the process tests start: "print CODE" writes its arguments, its folder and
// SKV_TEST_VALUE to standard output, "err" to standard error, and exits with CODE (the whole 32-bit
// value); "flood BYTES" writes that many bytes; "wait" never ends; "elevated" prints 1 when its
// token is elevated. With SKV_TEST_RECORD set, every start first appends "ARG|ARG|...|" to that
// file (the way the launcher's scanner is checked).
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Write(HANDLE stream, const std::string& text) {
    DWORD written = 0;
    ::WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string Utf8(const wchar_t* text) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(size > 0 ? size - 1 : 0, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
    return narrow;
}

bool Elevated() {
    HANDLE token = nullptr;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    bool ok = ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) &&
              ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    if (token) ::CloseHandle(token);
    return ok && elevation.TokenIsElevated;
}

}  // namespace

int main() {
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    wchar_t record[MAX_PATH] = {};
    if (::GetEnvironmentVariableW(L"SKV_TEST_RECORD", record, MAX_PATH) > 0) {
        std::string line;
        for (int i = 0; i < count; ++i) line += Utf8(argv[i]) + "|";
        HANDLE file = ::CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            Write(file, line + "\n");
            ::CloseHandle(file);
        }
    }
    // Whether a console window was made for it (none when started with CREATE_NO_WINDOW).
    if (::GetEnvironmentVariableW(L"SKV_TEST_CONSOLE_RECORD", record, MAX_PATH) > 0) {
        HANDLE file = ::CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            Write(file, ::GetConsoleWindow() ? "window\n" : "no window\n");
            ::CloseHandle(file);
        }
    }
    std::wstring mode = count > 1 ? argv[1] : L"";
    if (mode == L"print") {
        for (int i = 0; i < count; ++i) Write(out, "arg " + Utf8(argv[i]) + "\n");
        wchar_t folder[MAX_PATH] = {};
        ::GetCurrentDirectoryW(MAX_PATH, folder);
        Write(out, "folder " + Utf8(folder) + "\n");
        wchar_t value[256] = {};
        if (::GetEnvironmentVariableW(L"SKV_TEST_VALUE", value, 256) > 0)
            Write(out, "value " + Utf8(value) + "\n");
        Write(::GetStdHandle(STD_ERROR_HANDLE), "err\n");
        ::ExitProcess(count > 2 ? static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10)) : 0);
    }
    if (mode == L"flood" && count > 2) {
        std::string block(4096, 'x');
        for (unsigned long left = std::wcstoul(argv[2], nullptr, 10); left > 0;) {
            unsigned long now = left < block.size() ? left : block.size();
            Write(out, block.substr(0, now));
            left -= now;
        }
        return 0;
    }
    if (mode == L"wait") {
        Write(out, "waiting\n");
        ::Sleep(INFINITE);
    }
    if (mode == L"elevated") {
        Write(out, Elevated() ? "1\n" : "0\n");
        return 0;
    }
    return 2;
}
