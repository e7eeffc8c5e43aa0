// Elevation: the token says whether the launcher has the administrator's rights, a program that needs
// them is refused by CreateProcessW with 740 and then started through ShellExecuteExW "runas" with the
// ticket alone, and only what administrators alone can change counts as theirs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "LaunchAPI/SKVLaunch.h"
#include "Quenta.client.common/Ticket.h"
#include "Win32TestSupport.h"
#include "platform/ChildProcess.h"
#include "platform/Elevation.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/Ownership.h"
#include "platform/PinnedFile.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "platform/win32/ProcessStartSeam.h"
#include "support/TestSupport.h"

namespace {

using platform::ChildStream;
using platform::PinnedFile;
using platform::ProcessStart;

// Starts real helper programs that lie beside the test executable and judges them by their piped
// output, their exit code or the arguments they write to the file named in SKV_TEST_RECORD. The
// fixture copies one helper into a scratch folder and sets that variable before each test, and
// Recorded later splits what was written. SetProcessStartRefusalForTests brings about a chosen
// CreateProcessW answer, so the way through the shell can be tested whatever rights the test run
// has. The last tests start no process: they check who may change a file and which folder links
// are accepted, with separate expectations for Wine.
std::wstring BuiltProgram(const wchar_t* name) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self);
    // The + 1 keeps the backslash: "C:\out\tests.exe" gives "C:\out\" and then the name. With no
    // backslash at all, npos + 1 wraps to 0 and the bare name is returned.
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + name;
}

// The exit code of a process started elsewhere, once it has ended.
DWORD ExitCodeOf(uint32_t processId) {
    // The wait needs SYNCHRONIZE, and GetExitCodeProcess needs the query right.
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process) return ~DWORD{0};
    // All bits set stands for "no code obtained", after a failed open as well as after a timeout,
    // and differs from the codes the tests expect (2 and 12345678).
    DWORD code = ~DWORD{0};
    // The code is read only after the wait has succeeded, because a process that still runs would
    // report STILL_ACTIVE (259) as if it were its code.
    if (::WaitForSingleObject(process, win32test::kChildTimeoutMs) == WAIT_OBJECT_0)
        ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    return code;
}

// The "|"-separated arguments each start of the test program recorded.
std::vector<std::vector<std::string>> Recorded(const std::string& text) {
    std::vector<std::vector<std::string>> starts;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline still counts; at then becomes size + 1 and the loop ends.
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> arguments;
        std::string line = text.substr(at, end - at);
        // Only text followed by a bar is stored: "a|b|" gives a and b, while "a|b" gives a alone.
        // An argument therefore has to be recorded with its closing bar.
        for (size_t from = 0, bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
            arguments.push_back(line.substr(from, bar - from));
        starts.push_back(arguments);
        at = end + 1;
    }
    return starts;
}

class Win32Elevation : public win32test::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        program_ = Path(L"skyvane.bin");
        // TRUE makes the copy fail when the target exists, so a leftover program is never taken
        // for the fresh one.
        ASSERT_TRUE(::CopyFileW(BuiltProgram(L"skv-test-child.exe").c_str(), program_.c_str(), TRUE));
        record_ = Path(L"record.txt");
        ASSERT_TRUE(::SetEnvironmentVariableW(L"SKV_TEST_RECORD", record_.c_str()));
    }
    void TearDown() override {
        // The refusal outlives the test that set it, and its lambda refers to a loop variable of
        // that test. Clearing it here also covers a test that an ASSERT ended early.
        platform::win32::SetProcessStartRefusalForTests({});
        ::SetEnvironmentVariableW(L"SKV_TEST_RECORD", nullptr);
        ScratchFolder::TearDown();
    }

    // The ticket's FILETIME, read back from the two numbers the way the scanner reads them.
    static uint64_t Origin(const std::string& high, const std::string& low) {
        // Both numbers are hexadecimal text, the high half first: "1d00000" and "12345678" join to
        // 0x01D0000012345678. Text that is no number makes stoull throw, which fails the test.
        unsigned long long h = std::stoull(high, nullptr, 16), l = std::stoull(low, nullptr, 16);
        uint64_t origin = 0;
        return ApplyTicketCipher(
            SKV_TICKET_PASSPHRASE_TEXT, [h, l] { return (h << 32) | l; }, origin);
    }

    std::wstring program_, record_;
};

TEST_F(Win32Elevation, TheTokenTellsWhetherTheLauncherIsElevated) {
    ProcessStart start;
    start.program = platform::Utf16ToUtf8(win32test::ToU16(BuiltProgram(L"skv-test-child.exe")));
    start.arguments = {"child.exe", "elevated"};
    start.output = ChildStream::Pipe;
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(start));
    std::string output;
    ASSERT_TRUE(child.ReadOutput(output));
    // A child started with the launcher's own token sees the same elevation.
    EXPECT_EQ(output, platform::RunningAsAdministrator() ? "1\n" : "0\n");
    // Wine gives every process the administrator's elevated token.
    if (win32test::RunningUnderWine()) {
        // The comparison above would also hold if child and launcher were wrong in the same way,
        // so the known answer is checked by itself.
        EXPECT_TRUE(platform::RunningAsAdministrator());
    }
}

TEST_F(Win32Elevation, AProgramThatNeedsTheAdministratorIsRefusedUnlessElevated) {
    const std::wstring admin = Path(L"admin.exe");
    ASSERT_TRUE(::CopyFileW(BuiltProgram(L"skv-test-admin.exe").c_str(), admin.c_str(), TRUE));
    PinnedFile pinned;
    ASSERT_TRUE(pinned.Open(win32test::ToU16(admin)));
    ProcessStart start;
    // start.program stays unset here: the pinned file says what to run, and only the arguments and
    // the output come from start.
    start.arguments = {"admin.exe", "elevated"};
    start.output = ChildStream::Pipe;
    platform::ChildProcess child;
    const bool started = platform::StartPinnedProgram(pinned, start, child);
    // The expected result depends on the rights of the test run itself, so one run checks either
    // the refusal or the successful start, not both.
    if (!platform::RunningAsAdministrator()) {
        EXPECT_FALSE(started);
        EXPECT_EQ(platform::GetLastError(), platform::kErrElevationRequired);
        return;
    }
    ASSERT_TRUE(started) << platform::GetLastError();
    std::string output;
    ASSERT_TRUE(child.ReadOutput(output));
    EXPECT_EQ(output, "1\n");
}

TEST_F(Win32Elevation, RunasStartsTheProgramWithTheParametersInItsFolder) {
    uint32_t id = 0;
    ASSERT_TRUE(
        platform::StartElevated(win32test::ToU16(program_), {u"print", u"12345678", u"two words"}, id))
        << platform::GetLastError();
    // Checked first, since the wait below needs a real process id.
    ASSERT_NE(id, 0u);
    EXPECT_EQ(ExitCodeOf(id), 12345678u);
    // ExitCodeOf has already waited for the program to end, so its record is complete when it is
    // read.
    const auto starts = Recorded(ReadBytes(record_));
    ASSERT_EQ(starts.size(), 1u);
    // Argument 0 and the three parameters make four; had "two words" been split at its space,
    // there would be five.
    ASSERT_EQ(starts[0].size(), 4u);
    EXPECT_EQ(starts[0][1], "print");
    EXPECT_EQ(starts[0][3], "two words");

    // Starts at 7 so that the 0 expected below must have been written by the failing call.
    uint32_t none = 7;
    EXPECT_FALSE(platform::StartElevated(Path16(L"missing.bin"), {}, none));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
    EXPECT_EQ(none, 0u);
}

TEST_F(Win32Elevation, TheScannerRefusedWithElevationRequiredIsStartedThroughTheShell) {
    struct Case {
        DWORD refusal;
        bool started;
        bool throughTheShell;
    };
    // 0 lets CreateProcessW go ahead, 740 must lead to the shell, and any other refusal, here
    // access denied, must be final.
    for (const Case& c : {Case{0, true, false}, Case{platform::kErrElevationRequired, true, true},
                          Case{ERROR_ACCESS_DENIED, false, false}}) {
        SCOPED_TRACE("CreateProcessW answers " + std::to_string(c.refusal));
        ::DeleteFileW(record_.c_str());
        platform::win32::SetProcessStartRefusalForTests(
            [&c](const std::wstring&) -> DWORD { return c.refusal; });
        PinnedFile verified;
        ASSERT_TRUE(verified.Open(win32test::ToU16(program_)));
        skvtest::LogCapture log;
        // Taken before the launch and matched by a second reading after the program has ended, so
        // the ticket's time must lie between the two.
        const uint64_t before = SystemTimeToFileTime(platform::GetSystemTime());
        const ProcessHandle process = LaunchProgram(win32test::ToU16(program_), verified);
        // Read at once, before the checks and file reads below can replace the error the launch
        // left.
        const uint32_t error = platform::GetLastError();
        EXPECT_EQ(process != 0, c.started);
        EXPECT_EQ(log.Has("CreateProcess failed 740; Try ShellExecuteEx..."), c.throughTheShell);
        if (!c.started) {
            EXPECT_EQ(error, c.refusal) << "kept for the caller's log line";
            EXPECT_EQ(ReadBytes(record_), "<missing>") << "nothing else is tried";
            continue;
        }
        EXPECT_EQ(ExitCodeOf(process), 2u) << "the scanner stand-in knows no ticket mode";
        const auto starts = Recorded(ReadBytes(record_));
        ASSERT_EQ(starts.size(), 1u);
        // Argument 0 and the two halves of the ticket; anything more would mean that the start
        // passes on more than the ticket.
        ASSERT_EQ(starts[0].size(), 3u);
        // CreateProcessW passes the quoted name as argument 0; the shell passes the path itself.
        EXPECT_EQ(starts[0][0], c.throughTheShell ? PathUtf8(L"skyvane.bin") : "skyvane.bin");
        // Either way the two numbers are the ticket of the moment of the start.
        const uint64_t origin = Origin(starts[0][1], starts[0][2]);
        const uint64_t after = SystemTimeToFileTime(platform::GetSystemTime());
        EXPECT_GE(origin, before);
        EXPECT_LE(origin, after);
    }
}

TEST_F(Win32Elevation, OnlyWhatAdministratorsAloneCanChangeIsTheirs) {
    WriteBytes(Path(L"mine.dll"), "x");
    std::string problem;
    EXPECT_FALSE(platform::OnlyAdministratorCanChange(Path16(L"mine.dll"), problem));
    EXPECT_NE(problem.find("skv-win32"), std::string::npos)
        << "the problem names the user's own file or folder: " << problem;
    // Emptied so that the check for a text below proves this call wrote its own.
    problem.clear();
    EXPECT_FALSE(platform::OnlyAdministratorCanChange(Path16(L"missing\\inside.dll"), problem))
        << "a missing file in the user's folder could be created by the user";
    EXPECT_FALSE(problem.empty());
    // The system's own library belongs to the installer service below folders that users may at
    // most add to; Wine knows no owners and reports every file as the user's, full access included.
    problem.clear();
    const bool system = platform::OnlyAdministratorCanChange(u"C:\\windows\\system32\\kernel32.dll", problem);
    if (win32test::RunningUnderWine()) {
        EXPECT_FALSE(system);
        // S-1-5-21- begins the identifiers of accounts issued by a machine or domain, unlike those
        // of built-in groups.
        EXPECT_NE(problem.find("belongs to S-1-5-21-"), std::string::npos) << problem;
    } else {
        EXPECT_TRUE(system) << problem;
    }
}

TEST_F(Win32Elevation, OnlyALinkToAFolderOfTrustedOwnersStandsForAFolder) {
    WriteBytes(Path(L"file"), "x");
    ASSERT_TRUE(::CreateDirectoryW(Path(L"real").c_str(), nullptr));
    for (const wchar_t* name : {L"real", L"file", L"missing"})
        EXPECT_FALSE(platform::IsTrustedLinkToFolder(Path16(name))) << "not a link: " << name;
    // A link to the user's own folder, and one to a folder every user may write.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
    // The descriptor has to stay allocated until CreateDirectoryW has used it, so it is freed only
    // after that call.
    SECURITY_ATTRIBUTES open{sizeof open, descriptor, FALSE};
    ASSERT_TRUE(::CreateDirectoryW(Path(L"open").c_str(), &open));
    ::LocalFree(descriptor);
    const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (!::CreateSymbolicLinkW(Path(L"to-real").c_str(), Path(L"real").c_str(), flags) ||
        !::CreateSymbolicLinkW(Path(L"to-open").c_str(), Path(L"open").c_str(), flags)) {
        if (win32test::RunningUnderWine()) GTEST_SKIP() << "Wine made no folder link: awaits Windows";
        FAIL() << "cannot make a folder link: " << ::GetLastError();
    }
    std::u16string target;
    if (win32test::RunningUnderWine() && !platform::GetFinalPathName(Path16(L"to-real"), target))
        GTEST_SKIP() << "Wine cannot follow the folder links it makes: awaits Windows";
    // Both links are made alike in the same folder, so the differing answers come from the folders
    // they lead to.
    EXPECT_TRUE(platform::IsTrustedLinkToFolder(Path16(L"to-real")));
    EXPECT_FALSE(platform::IsTrustedLinkToFolder(Path16(L"to-open")));
}

}  // namespace
