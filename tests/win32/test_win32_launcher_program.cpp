// The built SKVLauncher.exe as a program: a windowed (GUI-subsystem) executable that still answers
// --help and --version on the streams its parent hands it, or on the console it was started from.
// The silent run's line on standard error and its exit status are checked by the end-to-end suite,
// the window mode's whole exit value by the window suite.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Win32TestSupport.h"
#include "common/LauncherTypes.h"
#include "platform/win32/WindowsApi.h"

namespace {

std::wstring Launcher() {
    std::string unixPath = SKV_BINARY_DIR "/bin/SKVLauncher.exe";
    std::wstring path = L"Z:";
    for (char c : unixPath) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return path;
}

struct Ran {
    DWORD exitCode = ~DWORD{0};
    std::string output;  // standard output
    std::string error;   // standard error
};

// Reads a pipe to its end on a thread of its own (both pipes drain at once).
std::thread Drain(HANDLE readEnd, std::string& into) {
    return std::thread([readEnd, &into] {
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
        ::CloseHandle(readEnd);
    });
}

// Runs the launcher with arguments, its standard output and error each through a pipe.
Ran RunWithPipes(const std::wstring& arguments) {
    Ran ran;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    EXPECT_TRUE(::CreatePipe(&outRead, &outWrite, &inherited, 0));
    EXPECT_TRUE(::CreatePipe(&errRead, &errWrite, &inherited, 0));
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    std::wstring command = L"\"" + Launcher() + L"\" " + arguments;
    PROCESS_INFORMATION started{};
    const bool ok = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                     &startup, &started);
    EXPECT_TRUE(ok) << ::GetLastError();
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
    std::thread out = Drain(outRead, ran.output), err = Drain(errRead, ran.error);
    if (ok) {
        EXPECT_EQ(::WaitForSingleObject(started.hProcess, win32test::kChildTimeoutMs), WAIT_OBJECT_0);
        ::GetExitCodeProcess(started.hProcess, &ran.exitCode);
        ::CloseHandle(started.hThread);
        ::CloseHandle(started.hProcess);
    }
    out.join();
    err.join();
    // The C runtime writes text streams with CR LF.
    for (std::string* text : {&ran.output, &ran.error})
        for (size_t at; (at = text->find("\r\n")) != std::string::npos;) text->erase(at, 1);
    return ran;
}

TEST(Win32LauncherProgram, IsAWindowedProgram) {
    const std::string image = win32test::ReadWholeFile(Launcher());
    ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    ASSERT_LE(static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64), image.size());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    ASSERT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI) << "no console window of its own";
}

// Its manifest asks for the administrator, so Windows elevates it (or refuses it) before it runs.
TEST(Win32LauncherProgram, AsksForTheAdministratorInItsManifest) {
    HMODULE image = ::LoadLibraryExW(Launcher().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr) << ::GetLastError();
    HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(found, nullptr);
    const char* data = static_cast<const char*>(::LockResource(::LoadResource(image, found)));
    const std::string manifest(data, ::SizeofResource(image, found));
    ::FreeLibrary(image);
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>"),
              std::string::npos)
        << manifest;
}

TEST(Win32LauncherProgram, HelpAndVersionAnswerOnTheStreamsTheParentHandsIt) {
    const struct {
        const wchar_t* argument;
        std::string expected;
    } cases[] = {
        {L"--help", "Usage: SKVLauncher [SilentUpdate]\n"},
        {L"--version", std::string("SKVLauncher ") + LAUNCHER_VERSION_TEXT + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(win32test::Narrow(c.argument));
        const Ran ran = RunWithPipes(c.argument);
        EXPECT_EQ(ran.exitCode, 0u);
        EXPECT_EQ(ran.output.rfind(c.expected, 0), 0u) << ran.output;
        EXPECT_EQ(ran.error, "");
    }
    const Ran version = RunWithPipes(L"--version");
    EXPECT_EQ(version.output, std::string("SKVLauncher ") + LAUNCHER_VERSION_TEXT + "\n") << "the one line";
}

// Started from a console window with no streams of its own (as a command prompt starts a windowed
// program), it answers on that console.
TEST(Win32LauncherProgram, WithoutStreamsItAnswersOnTheConsoleItWasStartedFrom) {
    // The console is this process's only for the test; its own streams stay where the run put them.
    const HANDLE ownStreams[] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                                 ::GetStdHandle(STD_ERROR_HANDLE)};
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
    HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // none: a windowed program gets none from a console
    std::wstring command = L"\"" + Launcher() + L"\" --version";
    PROCESS_INFORMATION started{};
    const bool ok = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                     &startup, &started);
    DWORD exitCode = ~DWORD{0};
    if (ok) {
        EXPECT_EQ(::WaitForSingleObject(started.hProcess, win32test::kChildTimeoutMs), WAIT_OBJECT_0);
        ::GetExitCodeProcess(started.hProcess, &exitCode);
        ::CloseHandle(started.hThread);
        ::CloseHandle(started.hProcess);
    }
    wchar_t text[400] = {};
    DWORD read = 0;
    const bool readOk = screen != INVALID_HANDLE_VALUE &&
                        ::ReadConsoleOutputCharacterW(screen, text, 399, COORD{0, 0}, &read);
    if (screen != INVALID_HANDLE_VALUE) ::CloseHandle(screen);
    ::FreeConsole();
    ::SetStdHandle(STD_INPUT_HANDLE, ownStreams[0]);
    ::SetStdHandle(STD_OUTPUT_HANDLE, ownStreams[1]);
    ::SetStdHandle(STD_ERROR_HANDLE, ownStreams[2]);
    ASSERT_TRUE(ok) << "the launcher did not start";
    EXPECT_EQ(exitCode, 0u);
    ASSERT_TRUE(readOk) << "the console's screen cannot be read";
    const std::string first = win32test::Narrow(std::wstring(text, read));
    EXPECT_EQ(first.rfind(std::string("SKVLauncher ") + LAUNCHER_VERSION_TEXT, 0), 0u) << "[" << first << "]";
}

}  // namespace
