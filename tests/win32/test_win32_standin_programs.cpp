// The maker's programs built for Windows from their Linux sources: the tray program's window and its
// stop request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Win32TestSupport.h"

namespace {

using win32test::kChildTimeoutMs;
using win32test::ScratchFolder;

std::wstring BuiltProgram(const wchar_t* name) {
    wchar_t self[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self, length);
    folder.resize(folder.rfind(L'\\'));
    // The suites are built into bin/ beside the programs.
    return folder + L"\\" + name;
}

// A program started with its standard output and error on a pipe that the test reads without a
// thread of its own: a reader blocked on a pipe that the program's own children still hold (the
// desktop process that its first window starts inherits it) could never be joined.
class StartedProgram {
public:
    StartedProgram() = default;
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;
    ~StartedProgram() {
        if (process_) {
            ::TerminateProcess(process_, 1);
            ::WaitForSingleObject(process_, kChildTimeoutMs);
            ::CloseHandle(process_);
        }
        if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
        if (event_) ::CloseHandle(event_);
    }

    // program "arguments" in folder (the test's own when empty).
    bool Start(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder = {}) {
        const std::wstring name = L"\\\\.\\pipe\\" + win32test::UniqueName(L"skv-standin-output");
        pipe_ = ::CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
        event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (pipe_ == INVALID_HANDLE_VALUE || !event_) return false;
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE writeEnd = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
        if (writeEnd == INVALID_HANDLE_VALUE) return false;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
        std::wstring command = L"\"" + program + L"\" " + arguments;
        PROCESS_INFORMATION started{};
        const BOOL ok =
            ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                             nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &started);
        const DWORD error = ::GetLastError();
        ::CloseHandle(writeEnd);
        if (!ok) {
            ::SetLastError(error);
            return false;
        }
        ::CloseHandle(started.hThread);
        process_ = started.hProcess;
        id_ = started.dwProcessId;
        return true;
    }

    // The first whole line of the output that begins with prefix; empty when the program ended or
    // stayed silent too long.
    std::string WaitForLine(const std::string& prefix) {
        const ULONGLONG deadline = ::GetTickCount64() + kChildTimeoutMs;
        for (;;) {
            for (size_t start = 0, end; (end = output_.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                if (output_.compare(start, prefix.size(), prefix) == 0) {
                    std::string line = output_.substr(start, end - start);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    return line;
                }
            }
            if (!ReadMore(deadline)) return {};
        }
    }

    // The exit code once the program ended by itself; ~0 when it had to be ended.
    DWORD Wait() {
        if (::WaitForSingleObject(process_, kChildTimeoutMs) != WAIT_OBJECT_0)
            ::TerminateProcess(process_, ~0u);
        DWORD code = ~0u;
        ::GetExitCodeProcess(process_, &code);
        return code;
    }
    bool Running() const { return ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
    DWORD Id() const { return id_; }
    // Everything the program wrote, once it has ended.
    std::string Output() {
        Wait();
        while (ReadMore(::GetTickCount64() + kChildTimeoutMs)) {
        }
        return output_;
    }

private:
    // Adds what the program writes next; false once it has ended with nothing more in the pipe, or
    // at the deadline.
    bool ReadMore(ULONGLONG deadline) {
        char buffer[512];
        DWORD got = 0;
        OVERLAPPED read{};
        read.hEvent = event_;
        ::ResetEvent(event_);
        if (!::ReadFile(pipe_, buffer, sizeof buffer, nullptr, &read) && ::GetLastError() != ERROR_IO_PENDING)
            return false;  // the pipe ended
        const ULONGLONG now = ::GetTickCount64();
        const HANDLE waits[2] = {event_, process_};
        // A read that completed wins over the program's end: it comes first in the list.
        const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE,
                                                    now < deadline ? static_cast<DWORD>(deadline - now) : 0);
        if (woke != WAIT_OBJECT_0) ::CancelIo(pipe_);
        if (!::GetOverlappedResult(pipe_, &read, &got, TRUE)) got = 0;
        output_.append(buffer, got);
        return got > 0;
    }

    HANDLE process_ = nullptr;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
    DWORD id_ = 0;
    std::string output_;
};

// ---- The tray program ----

// The tray window of one process: other suites of the run may have trays of their own.
HWND TrayWindowOf(DWORD processId) {
    HWND window = nullptr;
    while ((window = ::FindWindowExW(nullptr, window, L"SKYVANETRAY", L"SkyvaneTray")) != nullptr) {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner == processId) return window;
    }
    return nullptr;
}

// SendMessageTimeoutW with the stop request's shape: no sender window, no data.
bool SendToTray(HWND window, ULONG_PTR dwData, DWORD_PTR& result) {
    COPYDATASTRUCT data{dwData, 0, nullptr};
    result = ~DWORD_PTR{0};
    return ::SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                                 kChildTimeoutMs, &result) != 0;
}

class TrayProgram : public ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        ASSERT_TRUE(
            ::CopyFileW(BuiltProgram(L"SkyvaneTray.exe").c_str(), Path(L"SkyvaneTray.exe").c_str(), FALSE))
            << ::GetLastError();
    }
    // Starts the tray from the scratch folder and waits until its window is there.
    HWND Start(StartedProgram& tray, const std::wstring& arguments) {
        if (!tray.Start(Path(L"SkyvaneTray.exe"), arguments)) {
            ADD_FAILURE() << "cannot start the tray: " << ::GetLastError();
            return nullptr;
        }
        EXPECT_EQ(tray.WaitForLine("listening "), "listening window SKYVANETRAY SkyvaneTray");
        return TrayWindowOf(tray.Id());
    }
};

TEST_F(TrayProgram, OwnsTheHiddenWindowAndEndsOnTheStopRequest) {
    StartedProgram tray;
    HWND window = Start(tray, L"--minimized --From Scheduler");
    ASSERT_NE(window, nullptr) << "no window of class SKYVANETRAY, title SkyvaneTray";
    wchar_t text[64] = {};
    ASSERT_GT(::GetClassNameW(window, text, 64), 0);
    EXPECT_STREQ(text, L"SKYVANETRAY");
    ASSERT_GT(::GetWindowTextW(window, text, 64), 0);
    EXPECT_STREQ(text, L"SkyvaneTray");
    EXPECT_FALSE(::IsWindowVisible(window)) << "the window stays hidden";
    EXPECT_EQ(::GetAncestor(window, GA_PARENT), ::GetDesktopWindow())
        << "a top-level window FindWindowW sees";

    // Other requests are answered with 0 and leave the program running.
    for (ULONG_PTR other : {ULONG_PTR{0}, ULONG_PTR{1}, ULONG_PTR{3}, ULONG_PTR{0x102}}) {
        DWORD_PTR result = 0;
        ASSERT_TRUE(SendToTray(window, other, result)) << other;
        EXPECT_EQ(result, 0u) << other;
    }
    EXPECT_TRUE(tray.Running());
    EXPECT_EQ(TrayWindowOf(tray.Id()), window);

    DWORD_PTR result = 0;
    ASSERT_TRUE(SendToTray(window, 2, result));
    EXPECT_EQ(result, 1u) << "the stop request is answered before the program ends";
    EXPECT_EQ(tray.Wait(), 0u);
    EXPECT_FALSE(::IsWindow(window));
    EXPECT_EQ(ReadBytes(Path(L"tray-started.log")),
              "started " + std::to_string(tray.Id()) + " --minimized --From Scheduler\n");
}

TEST_F(TrayProgram, IgnoringTheStopRequestAnswersItAndStays) {
    StartedProgram tray;
    HWND window = Start(tray, L"--ignore-stop");
    ASSERT_NE(window, nullptr);
    for (int round = 0; round < 2; ++round) {
        DWORD_PTR result = 0;
        ASSERT_TRUE(SendToTray(window, 2, result)) << "round " << round << ": the window is gone";
        EXPECT_EQ(result, 1u);
    }
    EXPECT_TRUE(tray.Running());
    EXPECT_EQ(TrayWindowOf(tray.Id()), window);
}

TEST_F(TrayProgram, EachStartIsLogged) {
    StartedProgram first, second;
    ASSERT_NE(Start(first, L"--ignore-stop one"), nullptr);
    ASSERT_NE(Start(second, L"--ignore-stop \"two words\""), nullptr);
    EXPECT_EQ(ReadBytes(Path(L"tray-started.log")),
              "started " + std::to_string(first.Id()) + " --ignore-stop one\nstarted " +
                  std::to_string(second.Id()) + " --ignore-stop two words\n");
}

}  // namespace
