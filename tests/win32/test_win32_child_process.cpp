// Programs start through CreateProcessW from the file the launcher holds: the argument list as given,
// the folder, the environment, the piped output, the deadline and the whole 32-bit exit code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Win32TestSupport.h"
#include "platform/ChildProcess.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/ProcessStatus.h"

namespace {

using platform::ChildProcess;
using platform::ChildStream;
using platform::PinnedFile;
using platform::ProcessStart;

// The test programs are built beside the suites.
std::wstring BuiltProgram(const wchar_t* name) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self);
    // Keeps the running suite's path up to and including the last backslash and appends the name:
    // "C:\out\suite.exe" with "child.exe" gives "C:\out\child.exe".
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + name;
}

// Splits at newlines and drops a carriage return before them. Empty lines in the middle are kept,
// but a final newline adds none: "a\r\nb\n" gives "a" and "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline runs to the end of the text; stepping past it then ends
        // the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// Gives each test its own copy of the test child, already pinned. The blank in its folder's name
// means that each start also has to cope with a path containing a space.
class Win32ChildProcess : public win32test::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        ASSERT_TRUE(::CreateDirectoryW(Path(L"program folder").c_str(), nullptr));
        program_ = Path(L"program folder\\child.exe");
        ASSERT_TRUE(::CopyFileW(BuiltProgram(L"skv-test-child.exe").c_str(), program_.c_str(), TRUE))
            << ::GetLastError();
        ASSERT_TRUE(pinned_.Open(win32test::ToU16(program_))) << platform::GetLastError();
    }
    void TearDown() override {
        // Let go before the base cleans up, since a held program file may not be deletable.
        pinned_.Close();
        ScratchFolder::TearDown();
    }

    // Sends both output streams to the pipe, so ReadOutput returns them as one text. The first
    // argument is what the child sees as its own name; the file to run comes from the pinned file
    // instead.
    ProcessStart Piped(std::vector<std::string> arguments) const {
        ProcessStart start;
        start.arguments = std::move(arguments);
        start.output = start.error = ChildStream::Pipe;
        return start;
    }

    std::wstring program_;
    PinnedFile pinned_;
};

TEST_F(Win32ChildProcess, ArgumentsFolderEnvironmentAndOutputReachTheChild) {
    // The arguments after the exit code are the hard cases for a Windows command line: a blank, an
    // empty string, a quote, a trailing backslash and backslashes before a quote. For the last,
    // two backslashes and a quote have to be written as five backslashes and a quote to come back
    // unchanged.
    ProcessStart start =
        Piped({"exe.exe", "print", "0", "two words", "", "quote\"d", "trail\\", "back\\\\\"s"});
    start.workingFolder = PathUtf8(L"program folder");
    start.environment =
        std::vector<std::string>{"SKV_TEST_VALUE=from the launcher", "SystemRoot=C:\\windows"};
    ChildProcess child;
    ASSERT_TRUE(platform::StartPinnedProgram(pinned_, start, child)) << platform::GetLastError();
    EXPECT_NE(child.Id(), 0u);
    std::string output;
    // Read before waiting, so that the child cannot be stuck on a full pipe while the test waits
    // for its end.
    ASSERT_TRUE(child.ReadOutput(output)) << platform::GetLastError();
    int exitCode = -1;
    ASSERT_TRUE(child.Wait(exitCode));
    EXPECT_EQ(exitCode, 0);
    // The child reports "exe.exe" although its file is child.exe, so the list arrives as given.
    // "err" comes last because the child writes it after all of its standard output.
    const std::vector<std::string> expected = {"arg exe.exe",
                                               "arg print",
                                               "arg 0",
                                               "arg two words",
                                               "arg ",
                                               "arg quote\"d",
                                               "arg trail\\",
                                               "arg back\\\\\"s",
                                               "folder " + PathUtf8(L"program folder"),
                                               "value from the launcher",
                                               "err"};
    EXPECT_EQ(Lines(output), expected) << output;
    EXPECT_FALSE(child.Running());
}

// A console program started by a windowed launcher (which has no console) gets a console window of
// its own unless asked for none, as the package's extractor is.
TEST_F(Win32ChildProcess, AConsoleChildAskedForNoWindowGetsNone) {
    ::FreeConsole();  // as the windowed launcher: no console to share
    const std::wstring record = Path(L"console.txt");
    // Set in this process and passed on by inheritance, as the starts below give no environment of
    // their own.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"SKV_TEST_CONSOLE_RECORD", record.c_str()));
    for (bool noWindow : {false, true}) {
        ::DeleteFileW(record.c_str());
        ProcessStart start = Piped({"exe.exe", "print"});
        start.noConsoleWindow = noWindow;
        ChildProcess child;
        ASSERT_TRUE(platform::StartPinnedProgram(pinned_, start, child)) << platform::GetLastError();
        int exitCode = -1;
        ASSERT_TRUE(child.Wait(exitCode));
        // Checked after Wait, when the child has finished writing. The child appends to the
        // record, so it is deleted before each round to leave exactly one line.
        EXPECT_EQ(win32test::ReadWholeFile(record), noWindow ? "no window\n" : "window\n") << noWindow;
    }
    ::SetEnvironmentVariableW(L"SKV_TEST_CONSOLE_RECORD", nullptr);
}

TEST_F(Win32ChildProcess, TheWholeThirtyTwoBitExitCodeComesBack) {
    // 12345678 does not fit in a byte, and the next two are negative as int (0xFFFFFFFF is -1).
    // 259 is STILL_ACTIVE, the value Windows also reports for a running process, so the end of a
    // child cannot be judged by its code alone.
    for (uint32_t code : {12345678u, 0xC0000005u, 0xFFFFFFFFu, 259u}) {
        ProcessStart start;
        start.arguments = {"child.exe", "print", std::to_string(code)};
        start.output = start.error = ChildStream::Null;
        ChildProcess child;
        ASSERT_TRUE(platform::StartPinnedProgram(pinned_, start, child)) << platform::GetLastError();
        // Starts at 0, which is none of the codes tried, so a value that was never stored would be
        // noticed.
        int exitCode = 0;
        ASSERT_TRUE(child.Wait(exitCode));
        EXPECT_EQ(static_cast<uint32_t>(exitCode), code);
    }
}

TEST_F(Win32ChildProcess, OutputBeyondTheLimitIsReadAndDropped) {
    ChildProcess child;
    ASSERT_TRUE(platform::StartPinnedProgram(pinned_, Piped({"child.exe", "flood", "300000"}), child));
    std::string output;
    // Of the 300000 bytes the first 1000 are kept; the other 299000 must still be drained, and the
    // call counts as a success.
    ASSERT_TRUE(child.ReadOutput(output, 1000));
    EXPECT_EQ(output, std::string(1000, 'x'));
    int exitCode = -1;
    ASSERT_TRUE(child.Wait(exitCode)) << "a child that wrote more than was kept is not left blocked";
    EXPECT_EQ(exitCode, 0);
}

TEST_F(Win32ChildProcess, TheDeadlineEndsTheChildInEveryWait) {
    // The deadline has to work in whichever call the test is blocked in, so a fresh child is used
    // for each.
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(way == 0 ? "ReadOutput" : "Wait");
        ProcessStart start = Piped({"child.exe", "wait"});
        start.deadlineMs = 300;
        ChildProcess child;
        ASSERT_TRUE(platform::StartPinnedProgram(pinned_, start, child));
        platform::ProcessHandle process;
        // A separate handle, opened while the child still runs, lets the test see the process end
        // after the ChildProcess has let go of it.
        ASSERT_TRUE(process.Open(child.Id(), false));
        std::string output;
        int exitCode = 0;
        EXPECT_FALSE(way == 0 ? child.ReadOutput(output) : child.Wait(exitCode));
        EXPECT_EQ(platform::GetLastError(), platform::kErrTimeout);
        EXPECT_TRUE(child.TimedOut());
        EXPECT_FALSE(child.Running());
        // A timeout of 0 only looks and does not wait, so the process must already be gone when
        // the failed call returns.
        EXPECT_TRUE(process.WaitForExit(0)) << "the child was killed, not left behind";
    }
}

TEST_F(Win32ChildProcess, DroppingARunningChildEndsItDetachingLeavesIt) {
    // Declared outside the blocks so that they outlive the ChildProcess objects whose destruction
    // is being tested.
    platform::ProcessHandle dropped, detached;
    {
        ChildProcess child;
        ASSERT_TRUE(platform::StartPinnedProgram(pinned_, Piped({"child.exe", "wait"}), child));
        ASSERT_TRUE(dropped.Open(child.Id(), false));
        bool ended = true;
        int exitCode = 0;
        // Poll's return value tells whether the query worked, and ended carries the answer. It
        // starts as true, so the false below must have been stored.
        ASSERT_TRUE(child.Poll(ended, exitCode));
        EXPECT_FALSE(ended);
    }
    EXPECT_TRUE(dropped.WaitForExit(0));
    {
        ChildProcess child;
        ProcessStart start;
        start.arguments = {"child.exe", "wait"};
        // No pipe for standard output here, as nobody would be left to read it once the child is
        // detached.
        start.output = ChildStream::Null;
        ASSERT_TRUE(platform::StartPinnedProgram(pinned_, start, child));
        const uint32_t id = child.Detach();
        EXPECT_FALSE(child.Running());
        ASSERT_TRUE(detached.Open(id, false));
    }
    EXPECT_FALSE(detached.WaitForExit(0)) << "a detached child runs on";
    // Nothing else would stop the detached child, and while running it would keep its program file
    // in use during cleanup.
    EXPECT_TRUE(detached.Terminate());
    // Termination is only requested by the call before, so this wait gets real time, unlike the
    // checks with 0.
    EXPECT_TRUE(detached.WaitForExit(win32test::kChildTimeoutMs));
}

TEST_F(Win32ChildProcess, WhatCannotStartLeavesNothingRunning) {
    WriteBytes(Path(L"text.exe"), "not a program at all");
    PinnedFile text;
    // Pinning works for any file and does not look at the format, so the failure expected below
    // comes from the start itself.
    ASSERT_TRUE(text.Open(Path16(L"text.exe")));
    ChildProcess child;
    EXPECT_FALSE(platform::StartPinnedProgram(text, Piped({"text.exe"}), child));
    EXPECT_EQ(platform::GetLastError(), platform::kErrBadExeFormat);
    EXPECT_FALSE(child.Running());

    ProcessStart missing = Piped({"missing.exe"});
    // This start goes by path, without a pinned file, so the missing program is noticed only by
    // Start.
    missing.program = PathUtf8(L"missing.exe");
    EXPECT_FALSE(child.Start(missing));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);

    PinnedFile closed;
    EXPECT_FALSE(platform::StartPinnedProgram(closed, Piped({"x"}), child));
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidHandle);

    // After three refused starts the same object must act like one never started: reading and
    // waiting fail at once instead of blocking.
    std::string output;
    EXPECT_FALSE(child.ReadOutput(output)) << "nothing to read from";
    int exitCode = 0;
    EXPECT_FALSE(child.Wait(exitCode)) << "nothing to wait for";
}

TEST_F(Win32ChildProcess, TheStartedProgramIsTheHeldFileWhichStaysHeld) {
    ChildProcess child;
    ASSERT_TRUE(platform::StartPinnedProgram(pinned_, Piped({"child.exe", "wait"}), child));
    platform::ProcessHandle process;
    ASSERT_TRUE(process.Open(child.Id(), false));
    std::u16string image;
    ASSERT_TRUE(process.ImagePath(image));
    std::u16string held;
    // The expected path is resolved to its final form first, so a short name or a link in the
    // scratch path does not make the comparison fail.
    ASSERT_TRUE(platform::GetFinalPathName(Path16(L"program folder\\child.exe"), held));
    EXPECT_EQ(image, held);
    // While it runs and is held, its file can be neither replaced nor removed.
    EXPECT_FALSE(::DeleteFileW(program_.c_str()));
    EXPECT_FALSE(::MoveFileExW(program_.c_str(), Path(L"moved.exe").c_str(), 0));
    // Ends the child before the fixture cleans up. The check with 0 after it requires the process
    // to be gone by the time Kill returns.
    child.Kill();
    EXPECT_TRUE(process.WaitForExit(0));
}

TEST_F(Win32ChildProcess, AFileOpenForWritingIsNeverPinnedSoNeverStarted) {
    const std::wstring other = Path(L"written.exe");
    // A second copy is needed because the fixture already holds program_ pinned.
    ASSERT_TRUE(::CopyFileW(program_.c_str(), other.c_str(), TRUE));
    // The writer shares both reading and writing, so it does not shut readers out itself; the
    // sharing violation comes from what the pin demands.
    HANDLE writer = ::CreateFileW(other.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    PinnedFile file;
    EXPECT_FALSE(file.Open(win32test::ToU16(other)));
    EXPECT_EQ(platform::GetLastError(), platform::kErrSharingViolation);
    ChildProcess child;
    // The failed Open leaves nothing held, so there is no file to start from and the start is
    // refused as well.
    EXPECT_FALSE(platform::StartPinnedProgram(file, Piped({"written.exe"}), child));
    EXPECT_FALSE(child.Running());
    ::CloseHandle(writer);
}

}  // namespace
