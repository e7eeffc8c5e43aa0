// The tray program's update: the " --From WORD" removal, the autostart entry's quoting, the process
// search over /proc, and the whole stop-replace-start against the tray stand-in.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "Downloader/Downloader.h"
#include "Downloader/TrayUpdate.h"
#include "platform/Autostart.h"
#include "platform/ProcessStatus.h"
#include "platform/Text.h"
#include "platform/WindowMessage.h"
#include "support/LocalServers.h"
#include "support/ProcessRunner.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;
using namespace skvtest;

// Sets an environment variable for the lifetime of a scope and puts back what was there before, so
// a later test in the same process does not see this one's value.
class ScopedEnv {
public:
    // The old value is copied before setenv runs, because the pointer getenv returns may become
    // invalid once the variable is changed.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that did not exist before is unset rather than set to an empty string, since code
    // reading it can tell the two apart.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Kept as a pointer and read again in the destructor, so the name must outlive the object; a
    // string literal does.
    const char* name_;
    // Empty means the variable was not set, which is different from being set to an empty value.
    std::optional<std::string> old_;
};

TEST(TrayTask, FromAndItsWordAreRemoved) {
    // In the first pair the marker " --From " starts at index 11 and the word fills 19 to 27; the
    // blank at 28 stays and separates "--quiet" from what precedes it. With two blanks after
    // --From the word is empty, so just the marker goes and the second blank remains before "--b".
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"--minimized --From Scheduler --quiet", u"--minimized --quiet"},
        {u"--minimized --From Scheduler", u"--minimized"},
        {u"--a --From", u"--a --From"},  // no blank after it: not the marker
        {u"--a --From  --b", u"--a --b"},
        {u"--From Scheduler --b", u"--From Scheduler --b"},  // the marker begins with a blank
        {u"", u""},
        {u"--a --From X --From Y", u"--a --From Y"},  // the first one only
    };
    for (const auto& [in, out] : cases) {
        // RemoveFromArgument edits its argument in place, so it works on a copy and the input
        // stays available for the failure message.
        std::u16string arguments = in;
        RemoveFromArgument(arguments);
        EXPECT_EQ(arguments, out) << platform::Utf16ToUtf8(in);
    }
}

TEST(TrayTask, ExecLinesSplitByTheDesktopEntryRules) {
    struct Case {
        const char* exec;
        // No value means the split must fail; otherwise these are the exact arguments expected,
        // program first.
        std::optional<std::vector<std::string>> argv;
    };
    // Inside double quotes a backslash escapes a quote, dollar, backtick or backslash. A lone %U
    // vanishes as an argument, %f inside a word leaves just "--file=", and %% becomes one percent
    // sign. Shell syntax such as $( or ; is plain text, because no shell is involved. An open
    // quote, an unknown code such as %z and a line of blanks are refused.
    const Case cases[] = {
        {"/opt/tray/SkyvaneTray.exe --minimized",
         std::vector<std::string>{"/opt/tray/SkyvaneTray.exe", "--minimized"}},
        {"\"/opt/Zorvik Labs/SkyvaneTray.exe\"  --a   --b",
         std::vector<std::string>{"/opt/Zorvik Labs/SkyvaneTray.exe", "--a", "--b"}},
        {"tray \"say \\\"hi\\\" \\$HOME \\`x\\` \\\\\"",
         std::vector<std::string>{"tray", "say \"hi\" $HOME `x` \\"}},
        {"tray %U --file=%f 100%%", std::vector<std::string>{"tray", "--file=", "100%"}},
        {"tray $(rm -rf /) ; echo", std::vector<std::string>{"tray", "$(rm", "-rf", "/)", ";", "echo"}},
        {"tray \"unterminated", std::nullopt},
        {"tray %z", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv;
        bool ok = platform::SplitExecLine(c.exec, argv);
        EXPECT_EQ(ok, c.argv.has_value()) << c.exec;
        // The arguments are compared only if the split succeeded and was meant to; a mismatch
        // between the two has already been reported above.
        if (ok && c.argv) {
            EXPECT_EQ(argv, *c.argv) << c.exec;
        }
    }
    // Round trip: each value but the first holds something that quoting or escaping must protect,
    // including the empty argument, which would disappear without quotes, and "50%", whose percent
    // sign otherwise introduces a field code.
    const std::vector<std::string> tricky = {"plain", "two words", "q\"uote", "$x", "back\\slash", "", "50%"};
    std::vector<std::string> back;
    // "prog " stands in for the program, so the joined arguments start at index 1. The assertion
    // must stop the test on failure, because the next statement steps past the first element.
    ASSERT_TRUE(platform::SplitExecLine("prog " + platform::JoinExecArguments(tricky), back));
    EXPECT_EQ(std::vector<std::string>(back.begin() + 1, back.end()), tricky)
        << "joined arguments split back";
    // \s turns into a blank and a doubled backslash into one, while the unknown escape \x is kept
    // with its backslash.
    EXPECT_EQ(platform::UnescapeDesktopString("a\\sb\\\\c\\x"), "a b\\c\\x");
}

TEST(TrayTask, TheAutostartEntryOfThatName) {
    ScopedSystemRoot root;
    TempDir config;
    // Declared after the folder it points to, so the variable is restored before that folder is
    // removed.
    ScopedEnv xdg("XDG_CONFIG_HOME", config.str());
    // Recognisable starting values: a failed query must leave the caller's path as it was, which
    // the check after the first query shows.
    std::u16string path = u"unchanged", arguments = u"unchanged";
    EXPECT_FALSE(QueryTaskAction(u"Skyvane System Tray", path, arguments));
    EXPECT_EQ(path, u"unchanged");

    // The system-wide entry has the same Name as the user's one below, so the result tells which
    // of the two was chosen.
    WriteFile(root.root() / "etc/xdg/autostart/skyvane.desktop",
              "[Desktop Entry]\nName=Skyvane System Tray\nExec=/system/tray --x\n");
    // An entry with a different Name in the same folder, which the search has to pass over.
    WriteFile(config.path() / "autostart/a-other.desktop", "[Desktop Entry]\nName=Other\nExec=/other\n");
    // Tests the parser with CRLF line ends, a comment before the first group and a second Exec in
    // a later group, which must not win. The file holds two\swords in quotes: the escape becomes a
    // blank, the quotes keep it one argument, and it is quoted again in the returned arguments.
    WriteFile(config.path() / "autostart/b-skyvane.desktop",
              "# user entry\r\n[Desktop Entry]\r\nType=Application\r\nName=Skyvane System Tray\r\n"
              "Exec=\"/opt/Zorvik Labs/SkyvaneTray/tray/SkyvaneTray.exe\" --minimized --From Scheduler "
              "\"two\\swords\"\r\n[Desktop Action x]\r\nExec=/not/this\r\n");
    ASSERT_TRUE(QueryTaskAction(u"Skyvane System Tray", path, arguments));
    EXPECT_EQ(path, u"/opt/Zorvik Labs/SkyvaneTray/tray/SkyvaneTray.exe") << "the user's entry first";
    EXPECT_EQ(arguments, u"--minimized \"two words\"");

    // The system-wide entry still exists here, so the failure expected next shows that a hidden
    // user entry also masks it instead of letting the search fall through.
    WriteFile(config.path() / "autostart/b-skyvane.desktop",
              "[Desktop Entry]\nName=Skyvane System Tray\nExec=/x\nHidden=true\n");
    EXPECT_FALSE(QueryTaskAction(u"Skyvane System Tray", path, arguments)) << "a hidden entry is deleted";
    // With the user's file gone altogether, rather than hidden, the system-wide entry applies
    // again.
    fs::remove(config.path() / "autostart/b-skyvane.desktop");
    ASSERT_TRUE(QueryTaskAction(u"Skyvane System Tray", path, arguments));
    EXPECT_EQ(path, u"/system/tray");
    EXPECT_EQ(arguments, u"--x");
}

// Starts program as the unprivileged user, with a runtime folder of its own for its window socket (a
// tray of a user's session); its id, 0 when it did not start. It outlives the helper's child.
uint32_t StartUnprivileged(const fs::path& program, const fs::path& runtime) {
    // The lambda runs in a helper process, so the changed environment does not reach the test, and
    // the new id has to travel back as text in detail.
    auto result = RunUnprivileged([&](std::string& detail) {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // argv needs writable char pointers, so the path is held in a non-const string that lives
        // until the spawn call returns.
        std::string name = program.string();
        char* argv[] = {name.data(), nullptr};
        pid_t pid = 0;
        // posix_spawn returns the error number itself, so strerror is given that value and not
        // errno.
        int error = ::posix_spawn(&pid, name.c_str(), nullptr, nullptr, argv, environ);
        detail = error == 0 ? std::to_string(pid) : std::string("posix_spawn: ") + std::strerror(error);
        return error == 0;
    });
    EXPECT_TRUE(result.ran && result.value) << result.detail;
    return result.ran && result.value ? static_cast<uint32_t>(std::atoi(result.detail.c_str())) : 0;
}

// In a child about to play the launcher: root without the right to signal other users' processes.
bool DropTheRightToKill(std::string& detail) {
    // Process id 0 means the calling thread. Version 3 of this interface describes 64 capabilities
    // in two 32-bit elements, hence the array of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // The current sets are read first so that the write below changes one bit and keeps the rest
    // of root's capabilities.
    if (::syscall(SYS_capget, &header, data) != 0) {
        detail = std::string("capget: ") + std::strerror(errno);
        return false;
    }
    // CAP_KILL is number 5 and so lies in the first element, as mask 0x20. It also leaves the
    // permitted set: a capability that stays permitted could be raised again, and an effective one
    // that is not permitted makes capset fail.
    data[0].effective &= ~(1u << CAP_KILL);
    data[0].permitted &= ~(1u << CAP_KILL);
    data[0].inheritable &= ~(1u << CAP_KILL);
    if (::syscall(SYS_capset, &header, data) != 0) {
        detail = std::string("capset: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Tray stand-ins started by the test, named "SkyvaneTray.exe" in folders of their own.
class TrayProcesses : public testing::Test {
protected:
    // Points the autostart lookup at an empty folder, so the entries of whoever runs the tests
    // have no influence.
    void SetUp() override { ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config_.str().c_str(), 1), 0); }
    // Ends leftover trays in three ways: by ids the tests noted, by the program each process runs,
    // and by ids in the start logs. They overlap on purpose, since a test may stop at a failed
    // assertion at any point.
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        for (uint32_t pid : launched_) ::kill(static_cast<pid_t>(pid), SIGKILL);
        // Another suite on this machine may run the same search at the same time and end the wrong
        // tray: whatever runs from this test's folders ends here.
        std::vector<uint32_t> ids;
        if (platform::EnumProcesses(ids)) {
            for (uint32_t id : ids) {
                std::error_code error;
                // The link cannot be read when a process has just ended or belongs to someone
                // else; such an id is skipped.
                const std::string exe =
                    fs::read_symlink("/proc/" + std::to_string(id) + "/exe", error).string();
                // rfind with position 0 is a prefix test. It still matches after the program file
                // was removed, when Linux appends " (deleted)" to the link's text.
                if (!error && (exe.rfind(root_.root().string(), 0) == 0 || exe.rfind(top_.str(), 0) == 0))
                    ::kill(static_cast<pid_t>(id), SIGKILL);
            }
        }
        // The trays the launcher started are not the test's children: end them by the ids they logged.
        for (const fs::path& log : startedLogs_) {
            // A folder whose tray never started, or which was emptied since, has no log.
            if (!fs::exists(log)) continue;
            for (const std::string& line : SplitLines(ReadFile(log))) {
                int pid = std::atoi(line.c_str() + std::string("started ").size());
                // atoi gives 0 for text that is no number, and kill with 0 would signal the test's
                // own process group.
                if (pid > 0) ::kill(pid, SIGKILL);
            }
        }
        // Collects children that have already ended. WNOHANG makes it return 0 instead of blocking
        // while others still run, and -1 when there are none.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    fs::path Install(const fs::path& folder) {
        fs::create_directories(folder);
        fs::copy_file(BuiltProgram("skv-tray"), folder / "SkyvaneTray.exe",
                      fs::copy_options::overwrite_existing);
        startedLogs_.push_back(folder / "tray-started.log");
        return folder / "SkyvaneTray.exe";
    }
    std::unique_ptr<BackgroundProcess> Start(const fs::path& program, const std::vector<std::string>& args) {
        auto process = std::make_unique<BackgroundProcess>(program.string(), args);
        EXPECT_FALSE(process->WaitForLine("listening ").empty());
        return process;
    }
    // One line for each start, of the form "started 4711 ...", so callers find the id at offset 8.
    // A missing log counts as no starts.
    static std::vector<std::string> Started(const fs::path& log) {
        return fs::exists(log) ? SplitLines(ReadFile(log)) : std::vector<std::string>{};
    }

    ScopedSystemRoot root_;
    TempDir top_;
    TempDir config_;
    // Filled by Install; gives TearDown the ids of trays that an update started.
    std::vector<fs::path> startedLogs_;
    // Trays started by the code under test, which have no BackgroundProcess object to end them.
    std::vector<uint32_t> launched_;
};

// Keeps the order of the handles, so a comparison of ids also checks the order in which the search
// lists them.
std::vector<uint32_t> Ids(const std::vector<platform::ProcessHandle>& processes) {
    std::vector<uint32_t> ids;
    for (const platform::ProcessHandle& process : processes) ids.push_back(process.Id());
    return ids;
}

TEST_F(TrayProcesses, SearchFindsEveryProcessOfTheProgramAndSkipsWhatItMayNotRead) {
    const fs::path program = Install(top_.path() / "one");
    auto first = Start(program, {});
    auto second = Start(program, {});
    auto pids = Started(top_.path() / "one/tray-started.log");
    ASSERT_EQ(pids.size(), 2u);
    const uint32_t firstPid = static_cast<uint32_t>(std::atoi(pids[0].c_str() + 8));
    const uint32_t secondPid = static_cast<uint32_t>(std::atoi(pids[1].c_str() + 8));
    // The order expected below relies on this. If the ids wrapped round between the two starts,
    // the test stops here instead of blaming the search.
    ASSERT_LT(firstPid, secondPid) << "ids are handed out in ascending order here";

    std::vector<platform::ProcessHandle> found;
    // Starts at a value other than 0, so the check below proves that a successful search writes 0.
    uint32_t error = 99;
    ASSERT_TRUE(FindProcessesByImage(program.u16string(), found, error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(Ids(found), (std::vector<uint32_t>{firstPid, secondPid})) << "both, in the order listed";
    // The same program reached through a link in the path is the same program.
    fs::create_directory_symlink(top_.path() / "one", top_.path() / "link");
    ASSERT_TRUE(FindProcessesByImage((top_.path() / "link/SkyvaneTray.exe").u16string(), found, error));
    EXPECT_EQ(Ids(found), (std::vector<uint32_t>{firstPid, secondPid}));
    // A missing file and a missing folder both count as a successful search without matches. The
    // list still holds two handles from the search before, so its emptiness also shows that old
    // results are cleared.
    for (const fs::path& other : {top_.path() / "one/NoSuchTray.exe", top_.path() / "none/SkyvaneTray.exe"}) {
        ASSERT_TRUE(FindProcessesByImage(other.u16string(), found, error)) << other;
        EXPECT_TRUE(found.empty()) << other;
    }

    // The checks above need no privileges and have run by now; only the rest is skipped.
    if (!CanDropPrivileges()) GTEST_SKIP() << "needs root to search as another user";
    // The search runs in another process, so the number of matches and the error code come back as
    // text: "0 0" is no match and no error, although two trays of the program are running.
    auto search = RunUnprivileged([&program](std::string& detail) {
        std::vector<platform::ProcessHandle> processes;
        uint32_t searchError = 0;
        bool ok = FindProcessesByImage(program.u16string(), processes, searchError);
        detail = std::to_string(processes.size()) + " " + std::to_string(searchError);
        return ok;
    });
    ASSERT_TRUE(search.ran) << search.detail;
    EXPECT_TRUE(search.value) << "processes it may not read are skipped, not an error: " << search.detail;
    EXPECT_EQ(search.detail, "0 0");
}

TEST_F(TrayProcesses, ARootUpdateEndsTheTrayInItsFolderNeverAnotherUsersNamesake) {
    if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and a second user";
    const UserIds nobody = UnprivilegedUser();
    // The other user must be able to enter these folders to run the program copied into them.
    for (const fs::path& folder : {root_.root(), top_.path()}) fs::permissions(folder, fs::perms(0755));
    TempDir runtime;
    // The decoy creates its window socket in this folder, so its user has to own it.
    ASSERT_EQ(::chown(runtime.str().c_str(), nobody.uid, nobody.gid), 0);

    const fs::path trayFolder = root_.root() / "opt/Zorvik Labs/SkyvaneTray/tray";
    // Ignoring the stop request forces the update to end the tray itself, the step that could hit
    // the wrong process.
    auto tray = Start(Install(trayFolder), {"--ignore-stop"});
    const auto lines = Started(trayFolder / "tray-started.log");
    ASSERT_EQ(lines.size(), 1u);
    const uint32_t trayPid = static_cast<uint32_t>(std::atoi(lines[0].c_str() + 8));
    // Listed after the tray, so a search by name alone would take it.
    const uint32_t decoyPid = StartUnprivileged(Install(top_.path() / "decoy"), runtime.path());
    // Also fails when the decoy did not start, because its id is then 0.
    ASSERT_GT(decoyPid, trayPid);
    platform::ProcessHandle trayProcess, decoyProcess;
    // Both handles are opened before the update, while the processes surely exist, so the waits
    // below refer to these two.
    ASSERT_TRUE(trayProcess.Open(trayPid, false));
    ASSERT_TRUE(decoyProcess.Open(decoyPid, false));

    Downloader downloader;
    // The main program's folder; its "tray" subfolder, filled on the next line, is the source of
    // the new files.
    downloader.config.SkyvanePath = (top_.path() / "Skyvane").u16string();
    Install(top_.path() / "Skyvane/tray");
    downloader.UpdateTrayProgram();
    EXPECT_TRUE(trayProcess.WaitForExit(10000)) << "the tray of the tray folder ignored the stop request";
    // A wait of 0 ms just asks for the present state. Root could signal the decoy, so nothing but
    // the comparison of the program's path spares it.
    EXPECT_FALSE(decoyProcess.WaitForExit(0)) << "another user's program of the same name runs on";
    ::kill(static_cast<pid_t>(decoyPid), SIGKILL);
}

// A tray may run more than one process of its program, and the one listed last need not be the tray:
// a sanitizer's leak check at exit runs a tracer that shares the tray's memory and is listed after it,
// and ending only that left the tray waiting for it for ever. Every process of the program ends.
TEST_F(TrayProcesses, AnUpdateEndsEveryProcessOfTheTraysProgram) {
    const fs::path trayFolder = root_.root() / "opt/Zorvik Labs/SkyvaneTray/tray";
    const fs::path program = Install(trayFolder);
    // Both processes run from one folder and write to the same log, which therefore has two lines.
    auto first = Start(program, {"--ignore-stop"});
    auto second = Start(program, {"--ignore-stop"});
    const auto lines = Started(trayFolder / "tray-started.log");
    ASSERT_EQ(lines.size(), 2u);
    platform::ProcessHandle trays[2];
    // Opened before the update, which empties the tray folder and takes the log with it.
    for (size_t k = 0; k < 2; ++k)
        ASSERT_TRUE(trays[k].Open(static_cast<uint32_t>(std::atoi(lines[k].c_str() + 8)), false));

    Downloader downloader;
    downloader.config.SkyvanePath = (top_.path() / "Skyvane").u16string();
    Install(top_.path() / "Skyvane/tray");
    downloader.UpdateTrayProgram();
    EXPECT_TRUE(trays[0].WaitForExit(10000)) << "the process listed first runs on";
    EXPECT_TRUE(trays[1].WaitForExit(10000)) << "the process listed later runs on";
}

TEST_F(TrayProcesses, ATrayThatCannotBeEndedIsAwaitedSixtySeconds) {
    if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and a second user";
    const UserIds nobody = UnprivilegedUser();
    fs::permissions(root_.root(), fs::perms(0755));
    TempDir runtime;
    ASSERT_EQ(::chown(runtime.str().c_str(), nobody.uid, nobody.gid), 0);
    // The tray of a user's session, which a launcher without the right to signal it cannot end.
    const uint32_t trayPid =
        StartUnprivileged(Install(root_.root() / "opt/Zorvik Labs/SkyvaneTray/tray"), runtime.path());
    ASSERT_NE(trayPid, 0u);
    platform::ProcessHandle trayProcess;
    ASSERT_TRUE(trayProcess.Open(trayPid, false));

    const fs::path main = top_.path() / "Skyvane";
    // Runs in a child because the dropped capability cannot be regained; the test process still
    // needs it to kill the tray at the end.
    auto run = RunInChild([&main, trayPid](std::string& detail) {
        if (!DropTheRightToKill(detail)) return false;
        // Signal 0 delivers nothing and only checks whether signalling is allowed. Success would
        // mean the situation to be tested does not exist, so the child reports failure.
        if (::kill(static_cast<pid_t>(trayPid), 0) == 0) {
            detail = "the tray can still be signalled";
            return false;
        }
        SleepRecorder sleeps;
        Downloader downloader;
        downloader.config.SkyvanePath = main.u16string();
        downloader.UpdateTrayProgram();
        uint64_t total = 0;
        uint32_t longest = 0;
        // The sum shows how long the update waits in total, the maximum how finely it polls.
        for (uint32_t ms : sleeps.waits) {
            total += ms;
            longest = std::max(longest, ms);
        }
        detail = std::to_string(total) + " ms, at most " + std::to_string(longest) + " ms at a time";
        return true;
    });
    ASSERT_TRUE(run.ran) << run.detail;
    ASSERT_TRUE(run.value) << run.detail;
    // 60000 ms in steps of at most 100 ms means at least 600 looks at the tray, so one that does
    // exit is noticed quickly.
    EXPECT_EQ(run.detail, "60000 ms, at most 100 ms at a time");
    EXPECT_FALSE(trayProcess.WaitForExit(0));
    ::kill(static_cast<pid_t>(trayPid), SIGKILL);
}

TEST_F(TrayProcesses, StopRequestIsAnsweredAndEndsTheTray) {
    // Asked before a tray exists: the missing window is reported as such, not as a timeout or a
    // refusal.
    EXPECT_EQ(platform::SendCopyData(u"SKYVANETRAY", u"SkyvaneTray", 2, {}, 1000),
              platform::SendResult::NoWindow);
    auto tray = Start(Install(top_.path() / "one"), {});
    const auto lines = Started(top_.path() / "one/tray-started.log");
    ASSERT_EQ(lines.size(), 1u);
    platform::ProcessHandle process;
    ASSERT_TRUE(process.Open(static_cast<uint32_t>(std::atoi(lines[0].c_str() + 8)), false));
    // Message 5 is answered like the stop request, number 2, so being handled does not by itself
    // mean that the tray stops.
    EXPECT_EQ(platform::SendCopyData(u"SKYVANETRAY", u"SkyvaneTray", 5, {}, 5000),
              platform::SendResult::Handled);
    EXPECT_FALSE(process.WaitForExit(0)) << "another message does not stop it";
    EXPECT_EQ(platform::SendCopyData(u"SKYVANETRAY", u"SkyvaneTray", 2, {}, 5000),
              platform::SendResult::Handled);
    EXPECT_TRUE(process.WaitForExit(10000)) << "the stop request ends it";
}

TEST_F(TrayProcesses, UpdateStopsReplacesAndRestarts) {
    for (bool ignoresStop : {false, true}) {
        SCOPED_TRACE(ignoresStop ? "a tray that ignores the stop request" : "a tray that obeys it");
        const fs::path trayFolder = root_.root() / "opt/Zorvik Labs/SkyvaneTray/tray";
        // Clears the log of the previous round, so that the one expected line belongs to this
        // round's tray.
        fs::remove_all(trayFolder);
        auto old = Start(Install(trayFolder), ignoresStop ? std::vector<std::string>{"--ignore-stop"}
                                                          : std::vector<std::string>{});
        WriteFile(trayFolder / "stale.dat", "old file");
        const auto oldLines = Started(trayFolder / "tray-started.log");
        ASSERT_EQ(oldLines.size(), 1u);
        // Takes the digits between offset 8 and the next blank: in "started 4711 ..." the blank is
        // at 12, so 12 - 8 = 4 characters are copied.
        const std::string oldPid = oldLines[0].substr(8, oldLines[0].find(' ', 8) - 8);

        const fs::path main = top_.path() / "Skyvane";
        fs::remove_all(main);
        Install(main / "tray");
        fs::remove(main / "tray/tray-started.log");
        WriteFile(main / "tray/tray.dat", "new file");
        // Lies in the main folder, not in its tray subfolder, yet must arrive beside the tray
        // program.
        WriteFile(main / "skyvane.xml", "<skyvane/>");
        // The entry's program path differs from the tray folder on purpose: the update takes the
        // arguments from here, while the program is expected at GetTrayExePath().
        WriteFile(config_.path() / "autostart/skyvane-tray.desktop",
                  "[Desktop Entry]\nName=Skyvane System Tray\n"
                  "Exec=/elsewhere/SkyvaneTray.exe --minimized --From Scheduler \"two words\"\n");

        // Opened before the update so that the handle stands for the old tray; the number alone
        // could later belong to another process.
        platform::ProcessHandle oldProcess;
        ASSERT_TRUE(oldProcess.Open(static_cast<uint32_t>(std::stoul(oldPid)), false));
        Downloader downloader;
        downloader.config.SkyvanePath = main.u16string();
        LogCapture log;
        downloader.UpdateTrayProgram();

        if (ignoresStop) {
            // An obeying tray may be gone before the search or caught while it ends: no fixed lines.
            EXPECT_TRUE(log.Has("UpdateTray:: wait SkyvaneTray exit"));
            EXPECT_TRUE(log.Has("UpdateTray:: SkyvaneTray exit"));
        }
        EXPECT_TRUE(log.Has("UpdateTray:: wstrSrc= " + (main / "tray").string() +
                            ", wstrTrayFolder= " + trayFolder.string()));
        EXPECT_FALSE(fs::exists(trayFolder / "stale.dat")) << "the folder is emptied first";
        EXPECT_EQ(ReadFile(trayFolder / "tray.dat"), "new file");
        EXPECT_EQ(ReadFile(trayFolder / "skyvane.xml"), "<skyvane/>");
        // The new tray was started (posix_spawn returns once it runs): the only one the search finds.
        std::vector<platform::ProcessHandle> found;
        uint32_t error = 0;
        ASSERT_TRUE(FindProcessesByImage(GetTrayExePath(), found, error));
        ASSERT_EQ(found.size(), 1u);
        const uint32_t running = found[0].Id();
        launched_.push_back(running);  // ended by TearDown whatever the checks below say
        std::string cmdline = ReadFile("/proc/" + std::to_string(running) + "/cmdline");
        std::vector<std::string> argv;
        // In /proc the arguments are each ended by a NUL byte, so "a", NUL, "b", NUL gives "a"
        // from 0 to 1 and then "b" from 2 to 3.
        for (size_t at = 0; at < cmdline.size();) {
            size_t end = cmdline.find('\0', at);
            argv.push_back(cmdline.substr(at, end - at));
            at = end + 1;
        }
        // The program itself and two arguments: "two words" has to arrive as one, which shows that
        // its quoting survived the way through the entry.
        ASSERT_EQ(argv.size(), 3u) << cmdline;
        EXPECT_EQ(argv[1], "--minimized") << "the task's arguments without --From and its word";
        EXPECT_EQ(argv[2], "two words");
        if (ignoresStop) {
            // A killed child stays in /proc as a zombie until its parent collects it, so either no
            // stat file or state Z counts as ended. The state letter follows the name in
            // parentheses, hence the search for ") Z ".
            std::string oldState =
                fs::exists("/proc/" + oldPid + "/stat") ? ReadFile("/proc/" + oldPid + "/stat") : "";
            EXPECT_TRUE(oldState.empty() || oldState.find(") Z ") != std::string::npos)
                << "the old tray has been ended";
        } else {
            // A tray that obeys may still be on its way out (no longer a program the search can
            // match) when the update goes on: it ends by itself.
            EXPECT_TRUE(oldProcess.WaitForExit(10000)) << "the old tray has ended";
        }
        old.reset();
        // The new tray ends before the next round empties its folder: a tray still starting up
        // would otherwise log its start into the next round's folder.
        platform::ProcessHandle restarted;
        // Opening fails if the tray has already gone, and then there is nothing left to wait for.
        if (restarted.Open(running, false)) {
            ::kill(static_cast<pid_t>(running), SIGKILL);
            // SIGKILL takes effect after kill returns, so the exit is awaited before the folder is
            // used again.
            EXPECT_TRUE(restarted.WaitForExit(10000));
        }
    }
}

}  // namespace
