// Shared pieces of the Windows backend's tests: a scratch folder, and a second copy of the running
// test program that plays the other process (it runs one helper test, named DISABLED_Win32Child.*,
// that the ordinary run skips).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Quenta.module/PatternFile.h"
#include "platform/UniqueFd.h"
#include "platform/win32/Handle.h"

namespace win32test {

// A bound on waits for the other process: reached only when it hangs, which fails the test.
inline constexpr DWORD kChildTimeoutMs = 60000;

inline std::wstring ToWide(const std::u16string& text) {
    return std::wstring(text.begin(), text.end());
}
inline std::u16string ToU16(const std::wstring& text) {
    return std::u16string(text.begin(), text.end());
}

// A value the parent handed to the helper test; empty when not set.
inline std::string Narrow(const std::wstring& text) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(size > 0 ? size - 1 : 0, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, narrow.data(), size, nullptr, nullptr);
    return narrow;
}

// A file's bytes, or "<missing>" when it cannot be opened.
inline std::string ReadWholeFile(const std::wstring& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    ::CloseHandle(file);
    return bytes;
}

inline std::wstring ChildParameter(const wchar_t* name) {
    wchar_t value[1024] = {};
    DWORD length = ::GetEnvironmentVariableW(name, value, 1024);
    return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

// Wine, where some refusals of Windows do not happen (each test says which).
inline bool RunningUnderWine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A name no other run of the tests uses, for kernel objects and files.
inline std::wstring UniqueName(const wchar_t* stem) {
    static LONG counter = 0;
    return std::wstring(stem) + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::InterlockedIncrement(&counter));
}

// Starts this program again running only the helper test `child`, with the given environment values
// added to its own. The process handle is returned; the caller waits for it.
inline platform::UniqueFd StartChild(const std::wstring& child,
                                     const std::vector<std::pair<std::wstring, std::wstring>>& values) {
    wchar_t program[MAX_PATH] = {};
    if (::GetModuleFileNameW(nullptr, program, MAX_PATH) == 0) return {};
    std::wstring command = L"\"" + std::wstring(program) +
                           L"\" --gtest_also_run_disabled_tests --gtest_filter=" + L"DISABLED_Win32Child." +
                           child;
    for (const auto& [name, value] : values) ::SetEnvironmentVariableW(name.c_str(), value.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    BOOL ok = ::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &started);
    const DWORD error = ::GetLastError();
    for (const auto& [name, value] : values) ::SetEnvironmentVariableW(name.c_str(), nullptr);
    if (!ok) {
        ADD_FAILURE() << "the child " << Narrow(child) << " did not start: error " << error;
        return {};
    }
    ::CloseHandle(started.hThread);
    return platform::UniqueFd(platform::win32::FromHandle(started.hProcess));
}

// Waits for the child to end; its exit code, or ~0 when it did not end in time.
inline DWORD WaitForChild(const platform::UniqueFd& process) {
    HANDLE handle = platform::win32::ToHandle(process.Get());
    if (const DWORD waited = ::WaitForSingleObject(handle, kChildTimeoutMs); waited != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the child did not end: wait " << waited << ", error " << ::GetLastError();
        ::TerminateProcess(handle, 1);
        return ~DWORD{0};
    }
    DWORD code = ~DWORD{0};
    ::GetExitCodeProcess(handle, &code);
    return code;
}

inline DWORD RunChild(const std::wstring& child,
                      const std::vector<std::pair<std::wstring, std::wstring>>& values) {
    platform::UniqueFd process = StartChild(child, values);
    return process ? WaitForChild(process) : ~DWORD{0};
}

// A named event both processes reach (manual reset, initially clear).
inline platform::UniqueFd NamedEvent(const std::wstring& name) {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    return platform::UniqueFd(event ? platform::win32::FromHandle(event) : -1);
}

// A fresh folder below the temporary folder, removed with what is left in it at the end.
class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
        root_ = std::wstring(temp) + UniqueName(L"skv-win32");
        ASSERT_TRUE(::CreateDirectoryW(root_.c_str(), nullptr)) << ::GetLastError();
    }
    void TearDown() override { RemoveTree(root_); }

    std::wstring Path(const std::wstring& name) const { return root_ + L"\\" + name; }
    std::u16string Path16(const std::wstring& name) const { return ToU16(Path(name)); }
    std::string PathUtf8(const std::wstring& name) const { return Narrow(Path(name)); }

    static void WriteBytes(const std::wstring& path, const std::string& bytes) {
        HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
        DWORD written = 0;
        bool ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        ::CloseHandle(file);
        ASSERT_TRUE(ok && written == bytes.size());
    }
    static std::string ReadBytes(const std::wstring& path) { return ReadWholeFile(path); }
    // The names in a folder, "." and ".." left out.
    static std::vector<std::wstring> Names(const std::wstring& folder) {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found{};
        HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (find == INVALID_HANDLE_VALUE) return names;
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") names.push_back(name);
        } while (::FindNextFileW(find, &found));
        ::FindClose(find);
        return names;
    }
    // Never enters a reparse point: removes the link and leaves what it leads to alone.
    static void RemoveTree(const std::wstring& path) {
        DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            for (const auto& name : Names(path)) RemoveTree(path + L"\\" + name);
            ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::RemoveDirectoryW(path.c_str());
        } else {
            ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!::DeleteFileW(path.c_str())) ::RemoveDirectoryW(path.c_str());
        }
    }

    std::wstring root_;
};

// A pattern file as the engines read it: the header with its magic and version, then the body.
inline std::string PatternBytes(uint32_t version, const std::string& body = "pattern body\n") {
    std::string header(PATTERN_HEADER_SIZE, '\0');
    header.replace(0, sizeof PATTERN_HEADER_MAGIC, PATTERN_HEADER_MAGIC, sizeof PATTERN_HEADER_MAGIC);
    for (int k = 0; k < 4; ++k)
        header[PATTERN_HEADER_VERSION_OFFSET + k] = static_cast<char>((version >> (8 * k)) & 0xFF);
    return header + body;
}

}  // namespace win32test
