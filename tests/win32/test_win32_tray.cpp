// The tray program's update on Windows: the stop request through FindWindowW and SendMessageTimeoutW,
// the process search by the full image path, the Task Scheduler's task, and the whole stop, replace
// and restart with the task's arguments. The trays are a test program that owns the tray's window.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Downloader/Downloader.h"
#include "Downloader/TrayUpdate.h"
#include "Win32TestSupport.h"
#include "platform/Autostart.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/ProcessStatus.h"
#include "platform/SystemPaths.h"
#include "platform/Text.h"
#include "platform/WindowMessage.h"
#include "platform/win32/ComObject.h"
#include "platform/win32/CommandLine.h"
#include "platform/win32/TaskSchedulerSeam.h"
#include "support/TestSupport.h"
// clang-format off
#include <taskschd.h>
// clang-format on

namespace {

using platform::SendResult;
using platform::win32::ComObject;
using platform::win32::ComText;

constexpr const char16_t* kClass = u"SKYVANETRAY";
constexpr const char16_t* kTitle = u"SkyvaneTray";
constexpr const wchar_t* kTask = L"Skyvane System Tray";

// The search index is raised by one so that the folder keeps its trailing backslash:
// C:\bin\suite.exe with the name tray.exe gives C:\bin\tray.exe.
std::wstring BuiltProgram(const wchar_t* name) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self);
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + name;
}

// Each character is looked at once and the result is never scanned again, so the ampersand of a
// produced entity is not escaped a second time: a&b becomes a&amp;b.
std::wstring XmlEscaped(const std::wstring& text) {
    std::wstring escaped;
    for (wchar_t c : text) {
        if (c == L'&')
            escaped += L"&amp;";
        else if (c == L'<')
            escaped += L"&lt;";
        else if (c == L'>')
            escaped += L"&gt;";
        else if (c == L'"')
            escaped += L"&quot;";
        else
            escaped += c;
    }
    return escaped;
}

// Both texts are passed raw and escaped here; a caller that escaped them first would register a
// task with entities in its command line. The program and its arguments go into separate elements,
// so the program's path needs no quotes even when it has blanks.
std::wstring TaskXml(const std::wstring& program, const std::wstring& arguments) {
    return L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
           L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
           L"  <Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>\n"
           L"  <Settings><Enabled>true</Enabled></Settings>\n"
           L"  <Actions Context=\"Author\"><Exec><Command>" +
           XmlEscaped(program) + L"</Command><Arguments>" + XmlEscaped(arguments) +
           L"</Arguments></Exec></Actions>\n</Task>\n";
}

// Registers (or, with no XML, deletes) the task of the root folder as its owner would.
HRESULT RegisterTask(const std::wstring& xml) {
    // COM must be initialized on this thread before the first object is made, which the fixture's
    // SetUp does.
    ComObject<ITaskService> service;
    HRESULT result = ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                        reinterpret_cast<void**>(service.Out()));
    if (FAILED(result)) return result;
    // Empty variants as the connection's parameters mean the local computer and the user of this
    // process.
    VARIANT none{};
    ::VariantInit(&none);
    if (FAILED(result = service->Connect(none, none, none, none))) return result;
    ComObject<ITaskFolder> root;
    ComText rootName(L"\\");
    if (FAILED(result = service->GetFolder(rootName.Get(), root.Out()))) return result;
    ComText name(kTask);
    // Deleting a task that does not exist gives a failure code too, so a caller that just wants
    // the task gone has to ignore the result.
    if (xml.empty()) return root->DeleteTask(name.Get(), 0);
    ComText text(xml.c_str());
    ComObject<IRegisteredTask> registered;
    // The update flag lets one test register the task again with other arguments without deleting
    // it first. The interactive token logon needs no stored password, so user and password stay
    // empty.
    return root->RegisterTask(name.Get(), text.Get(), TASK_CREATE_OR_UPDATE, none, none,
                              TASK_LOGON_INTERACTIVE_TOKEN, none, registered.Out());
}

class Win32Tray : public win32test::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        // The trays need a window station with a display (the test run gives Wine one through Xvfb).
        if (needsWindows_) {
            HWND probe =
                ::CreateWindowExW(0, L"STATIC", L"probe", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
            if (!probe)
                GTEST_SKIP() << "no window can be made here (Wine without a display: run under xvfb-run)";
            ::DestroyWindow(probe);
        }
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        comInitialized_ = true;
    }
    void TearDown() override {
        for (HANDLE process : started_) {
            ::TerminateProcess(process, 1);
            ::WaitForSingleObject(process, win32test::kChildTimeoutMs);
            ::CloseHandle(process);
        }
        // The trays the update started are not this test's children: ended by the ids they logged.
        for (const std::wstring& log : logs_) {
            for (const auto& line : Lines(ReadBytes(log))) {
                HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, PidOf(line));
                if (!process) continue;
                ::TerminateProcess(process, 1);
                ::WaitForSingleObject(process, win32test::kChildTimeoutMs);
                ::CloseHandle(process);
            }
        }
        // A tray the update started before a check failed may not have logged its start yet.
        std::vector<platform::ProcessHandle> left;
        uint32_t error = 0;
        if (!trayFolder_.empty() && FindProcessesByImage(GetTrayExePath(), left, error))
            for (const platform::ProcessHandle& tray : left)
                if (tray.Terminate()) (void)tray.WaitForExit(win32test::kChildTimeoutMs);
        platform::win32::SetTaskActionForTests({});
        if (comInitialized_) {
            if (!win32test::RunningUnderWine()) (void)RegisterTask(L"");
            ::CoUninitialize();
        }
        if (!trayFolder_.empty()) RemoveTree(trayFolder_);
        ScratchFolder::TearDown();
    }

    // Splits a log into lines without their line feeds. "<missing>" is the text ReadBytes gives
    // for an absent file and counts as no lines. A final line feed adds no empty line: "a\nb\n"
    // gives "a" and "b", and so does "a\nb".
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        if (text == "<missing>") return lines;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }
    // Skips the eight characters of "started " and reads digits up to the first other character,
    // so "started 4321 --minimized" gives 4321. The line must be at least as long as that prefix.
    static DWORD PidOf(const std::string& line) {
        return static_cast<DWORD>(std::strtoul(line.c_str() + std::string("started ").size(), nullptr, 10));
    }

    // Puts the test tray into folder under the real tray's file name, because the search compares
    // the full image path. One level of folder is made, so the parent must exist; a folder that is
    // already there is kept. The log's path is noted so that TearDown can also end trays which the
    // test did not start itself.
    std::wstring Install(const std::wstring& folder) {
        ::CreateDirectoryW(folder.c_str(), nullptr);
        const std::wstring program = folder + L"\\SkyvaneTray.exe";
        EXPECT_TRUE(::CopyFileW(BuiltProgram(L"skv-test-tray.exe").c_str(), program.c_str(), FALSE));
        logs_.push_back(folder + L"\\tray-started.log");
        return program;
    }
    // Starts a tray and returns once its window takes messages.
    DWORD Start(const std::wstring& program, const std::wstring& arguments = L"") {
        // The program is quoted because its path may hold blanks, as the one under Program Files
        // does. The line is a local string since CreateProcessW may write into the buffer it is
        // given.
        std::wstring line = L"\"" + program + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info)) {
            ADD_FAILURE() << "cannot start " << ::GetLastError();
            return 0;
        }
        ::CloseHandle(info.hThread);
        // The handle now belongs to started_; TearDown ends the process and closes it.
        started_.push_back(info.hProcess);
        EXPECT_EQ(::WaitForInputIdle(info.hProcess, win32test::kChildTimeoutMs), 0u);
        return info.dwProcessId;
    }

    // The task as its owner registers it; under Wine, whose Task Scheduler service never starts (and
    // whose action collection cannot be read), the query is handed the task's program action instead.
    void SetTask(const wchar_t* program, const wchar_t* arguments) {
        if (win32test::RunningUnderWine()) {
            // The function runs later, at the query, and keeps the two pointers rather than
            // copies, so the texts must outlive it; the callers pass literals. A null program
            // makes it report that there is no task.
            platform::win32::SetTaskActionForTests(
                [this, program, arguments](const std::wstring& task, std::wstring& path, std::wstring& line) {
                    askedFor_.push_back(task);
                    if (!program) return false;
                    path = program;
                    line = arguments;
                    return true;
                });
            return;
        }
        const HRESULT result = RegisterTask(program ? TaskXml(program, arguments) : L"");
        // Without a program the call was a deletion, which may fail just because no task was
        // there, so the result is checked for a registration alone.
        if (program) {
            EXPECT_TRUE(SUCCEEDED(result)) << std::hex << result;
        }
    }

    // Read by SetUp, so a derived fixture has to change it in its constructor.
    bool needsWindows_ = true;
    // The task paths the query asked for, in order; filled under Wine only.
    std::vector<std::wstring> askedFor_;
    std::vector<HANDLE> started_;
    std::vector<std::wstring> logs_;
    std::wstring trayFolder_;
    bool comInitialized_ = false;
};

TEST_F(Win32Tray, TheStopRequestReachesTheWindowAndEndsTheTray) {
    EXPECT_EQ(platform::SendCopyData(kClass, kTitle, 2, {}, 1000), SendResult::NoWindow);
    const DWORD id = Start(Install(Path(L"one")));
    platform::ProcessHandle tray;
    // Opened while the tray still runs, so that its end can be observed through this handle
    // afterwards.
    ASSERT_TRUE(tray.Open(id, false));
    // Handled says that the window answered the message, not that the tray is about to end; the
    // wait of zero below tells the two apart.
    EXPECT_EQ(platform::SendCopyData(kClass, kTitle, 5, {}, 5000), SendResult::Handled);
    EXPECT_FALSE(tray.WaitForExit(0)) << "another message does not stop it";
    EXPECT_EQ(platform::SendCopyData(kClass, kTitle, 2, {}, 5000), SendResult::Handled);
    EXPECT_TRUE(tray.WaitForExit(win32test::kChildTimeoutMs)) << "the stop request ends it";
}

TEST_F(Win32Tray, AWindowThatNeverAnswersHoldsTheSenderOnlyForTheTimeItNames) {
    const DWORD id = Start(Install(Path(L"one")), L"--hang");
    // The tray would hold the sender for as long as it hangs; the limit of 300 ms turns that into
    // NoAnswer, and the process is still there afterwards.
    EXPECT_EQ(platform::SendCopyData(kClass, kTitle, 2, {}, 300), SendResult::NoAnswer);
    platform::ProcessHandle tray;
    ASSERT_TRUE(tray.Open(id, false));
    EXPECT_FALSE(tray.WaitForExit(0));
}

TEST_F(Win32Tray, TheSearchTakesEveryTrayOfThatPathInListOrderNeverANamesakeElsewhere) {
    const std::wstring program = Install(Path(L"one"));
    const DWORD first = Start(program), second = Start(program);
    const DWORD namesake = Start(Install(Path(L"other")));
    std::vector<uint32_t> ids;
    ASSERT_TRUE(platform::EnumProcesses(ids));
    auto at = [&ids](DWORD id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
    ASSERT_LT(at(namesake), static_cast<ptrdiff_t>(ids.size()));
    const std::vector<uint32_t> listed =
        at(first) < at(second) ? std::vector<uint32_t>{first, second} : std::vector<uint32_t>{second, first};

    std::vector<platform::ProcessHandle> found;
    uint32_t error = 99;
    ASSERT_TRUE(FindProcessesByImage(win32test::ToU16(program), found, error));
    EXPECT_EQ(error, 0u);
    std::vector<uint32_t> foundIds;
    for (const platform::ProcessHandle& process : found) foundIds.push_back(process.Id());
    EXPECT_EQ(foundIds, listed) << "both, in the order listed; the namesake elsewhere never";
    // The handles of the search end the processes.
    for (platform::ProcessHandle& process : found) {
        EXPECT_TRUE(process.Terminate());
        EXPECT_TRUE(process.WaitForExit(win32test::kChildTimeoutMs));
    }
    std::u16string image;
    ASSERT_FALSE(found.empty());
    EXPECT_FALSE(found[0].ImagePath(image));
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidParameter) << "an ended process has no image";

    for (const std::wstring& absent : {Path(L"one\\NoSuchTray.exe"), Path(L"none\\SkyvaneTray.exe")}) {
        ASSERT_TRUE(FindProcessesByImage(win32test::ToU16(absent), found, error));
        EXPECT_TRUE(found.empty());
    }
}

// The task and its command line need no window.
class Win32TrayTask : public Win32Tray {
protected:
    Win32TrayTask() { needsWindows_ = false; }
};

TEST_F(Win32TrayTask, TheTaskIsReadThroughTheTaskScheduler) {
    std::u16string path, arguments;
    SetTask(nullptr, nullptr);
    EXPECT_FALSE(platform::QueryAutostartProgram(u"Skyvane System Tray", path, arguments)) << "no task yet";
    // The quotes and the ampersand have to survive the task's XML on the way in and out. The path
    // with blanks comes back without quotes.
    SetTask(L"C:\\Program Files\\Elsewhere\\SkyvaneTray.exe", L"--minimized \"two words\" a&b");
    ASSERT_TRUE(platform::QueryAutostartProgram(u"Skyvane System Tray", path, arguments))
        << platform::GetLastError();
    EXPECT_EQ(path, u"C:\\Program Files\\Elsewhere\\SkyvaneTray.exe");
    EXPECT_EQ(arguments, u"--minimized \"two words\" a&b");
    if (win32test::RunningUnderWine()) {
        // The query names the task by its full path, with the backslash of the root folder, once
        // for each of the two calls above.
        EXPECT_EQ(askedFor_, (std::vector<std::wstring>{L"\\Skyvane System Tray", L"\\Skyvane System Tray"}));
    }
}

TEST_F(Win32TrayTask, CommandLinesSplitAndJoinByTheWindowsRules) {
    // In the second row two backslashes before a quote stand for one backslash, and the quote then
    // opens a quoted part, so the blank in it does not split. In the fourth a single backslash
    // makes the quote an ordinary character. An empty pair of quotes is an argument of its own,
    // while an empty line has none.
    const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"--minimized \"two words\"", {"--minimized", "two words"}},
        {"a\\\\\"b c\" d", {"a\\b c", "d"}},
        {"\"\" x", {"", "x"}},
        {"q\\\"uote", {"q\"uote"}},
        {"", {}},
    };
    for (const auto& [line, expected] : table) {
        std::vector<std::string> split;
        ASSERT_TRUE(platform::SplitExecLine(line, split)) << line;
        EXPECT_EQ(split, expected) << line;
        std::vector<std::string> again;
        // Joining may quote differently from the original line, so the arguments are compared
        // after a second split and not the texts.
        ASSERT_TRUE(platform::SplitExecLine(platform::JoinExecArguments(split), again));
        EXPECT_EQ(again, expected) << "joined back: " << platform::JoinExecArguments(split);
    }
}

TEST_F(Win32Tray, TheUpdateStopsReplacesAndRestartsWithTheTasksArguments) {
    struct Case {
        const wchar_t* taskArguments;  // nullptr: no task
        const char* trayOption;
        std::vector<std::string> restartedWith;
    };
    const std::vector<Case> table = {
        {L"--minimized --From Scheduler \"two words\"", "", {"--minimized", "two words"}},
        {L"--minimized --From Scheduler", "--ignore-stop", {"--minimized"}},
        {nullptr, "", {}},
    };
    const std::string programFiles = platform::ProgramFilesFolder();
    ASSERT_FALSE(programFiles.empty());
    trayFolder_ = win32test::ToWide(platform::Utf8ToUtf16(programFiles)) + L"\\Zorvik Labs";
    const std::wstring tray = trayFolder_ + L"\\SkyvaneTray\\tray";
    ::CreateDirectoryW(trayFolder_.c_str(), nullptr);
    ::CreateDirectoryW((trayFolder_ + L"\\SkyvaneTray").c_str(), nullptr);
    for (const Case& c : table) {
        SCOPED_TRACE(c.taskArguments ? platform::Utf16ToUtf8(win32test::ToU16(c.taskArguments)) : "no task");
        RemoveTree(tray);
        const std::wstring installed = Install(tray);
        const DWORD old = Start(installed, win32test::ToWide(platform::Utf8ToUtf16(c.trayOption)));
        WriteBytes(tray + L"\\stale.dat", "old file");
        platform::ProcessHandle oldProcess;
        ASSERT_TRUE(oldProcess.Open(old, false));

        const std::wstring main = Path(L"Skyvane");
        RemoveTree(main);
        ASSERT_TRUE(::CreateDirectoryW(main.c_str(), nullptr));
        Install(main + L"\\tray");
        ::DeleteFileW((main + L"\\tray\\tray-started.log").c_str());
        WriteBytes(main + L"\\tray\\tray.dat", "new file");
        WriteBytes(main + L"\\skyvane.xml", "<skyvane/>");
        SetTask(c.taskArguments ? L"C:\\Elsewhere\\SkyvaneTray.exe" : nullptr, c.taskArguments);

        Downloader downloader;
        downloader.config.SkyvanePath = win32test::ToU16(main);
        skvtest::LogCapture log;
        downloader.UpdateTrayProgram();

        EXPECT_TRUE(oldProcess.WaitForExit(win32test::kChildTimeoutMs)) << "the old tray has ended";
        if (std::string(c.trayOption) == "--ignore-stop") {
            EXPECT_TRUE(log.Has("UpdateTray:: wait SkyvaneTray exit"));
            EXPECT_TRUE(log.Has("UpdateTray:: SkyvaneTray exit"));
        }
        EXPECT_EQ(ReadBytes(tray + L"\\stale.dat"), "<missing>") << "the folder is emptied first";
        EXPECT_EQ(ReadBytes(tray + L"\\tray.dat"), "new file");
        EXPECT_EQ(ReadBytes(tray + L"\\skyvane.xml"), "<skyvane/>");
        EXPECT_EQ(downloader.outcome.tray, RunOutcome::Tray::Restarted);

        // The restarted tray is the only one the search finds; it is ended by TearDown whatever the
        // checks below say, once its window takes messages (it has logged its start by then).
        std::vector<platform::ProcessHandle> trays;
        uint32_t error = 0;
        ASSERT_TRUE(FindProcessesByImage(GetTrayExePath(), trays, error)) << "error " << error;
        ASSERT_EQ(trays.size(), 1u);
        platform::ProcessHandle& found = trays[0];
        HANDLE running =
            ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, found.Id());
        ASSERT_NE(running, nullptr);
        started_.push_back(running);
        EXPECT_EQ(::WaitForInputIdle(running, win32test::kChildTimeoutMs), 0u);

        // It logged its start in the new folder: the task's arguments without --From WORD.
        const auto lines = Lines(ReadBytes(tray + L"\\tray-started.log"));
        ASSERT_EQ(lines.size(), 1u);
        const std::string line = lines[0];
        EXPECT_EQ(PidOf(line), found.Id());
        const size_t blank = line.find(' ', std::string("started ").size());
        std::vector<std::string> argv;
        ASSERT_TRUE(platform::SplitExecLine(blank == std::string::npos ? "" : line.substr(blank + 1), argv));
        EXPECT_EQ(argv, c.restartedWith) << line;
        // The next round empties the folder: this tray ends first.
        EXPECT_TRUE(found.Terminate());
        EXPECT_TRUE(found.WaitForExit(win32test::kChildTimeoutMs));
    }
}

}  // namespace
