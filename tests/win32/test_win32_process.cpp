// The process services, the log file and the locale on Windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/LastError.h"
#include "platform/Locale.h"
#include "platform/LogFile.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "platform/win32/WindowsApi.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Set in the child that the test below starts; its destructor would leave a file behind.
struct LeavesAMarkOnDestruction {
    ~LeavesAMarkOnDestruction() {
        // In an ordinary run the variable is not set and the destructor does nothing. In the child
        // it names the file whose existence the parent checks.
        if (const char* mark = std::getenv("SKV_END_NOW_MARK")) std::ofstream(mark) << "destructor ran";
    }
} g_mark;

TEST(Win32Process, EndProcessNowRunsNoDestructor) {
    // This test runs twice, first in the parent and then in the child it starts. The child finds
    // the variable and ends here; without this line first it would go on to start a child of its
    // own.
    if (const char* code = std::getenv("SKV_END_NOW_CODE")) platform::EndProcessNow(std::atoi(code));
    skvtest::TempDir dir;
    const fs::path mark = dir.path() / "mark";
    // The block replaces the inherited environment, so the child sees these two variables only.
    // Each entry ends with a zero and a further zero ends the block; they are added with push_back
    // because appending a literal would stop at its zero.
    std::wstring environment = L"SKV_END_NOW_CODE=37";
    environment.push_back(L'\0');
    environment += L"SKV_END_NOW_MARK=" + mark.wstring();
    environment.push_back(L'\0');
    environment.push_back(L'\0');
    // The path is quoted because it may contain spaces, and the filter makes the child run this
    // one test. CreateProcessW may write to the command line, so it is given a modifiable buffer.
    std::wstring command = L"\"" + fs::path(platform::GetModuleFileName()).wstring() +
                           L"\" --gtest_filter=Win32Process.EndProcessNowRunsNoDestructor";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                 environment.data(), nullptr, &startup, &child))
        << ::GetLastError();
    // The exit code is final only after the process has ended; before that GetExitCodeProcess
    // reports it as still active.
    ASSERT_EQ(::WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ::GetExitCodeProcess(child.hProcess, &exitCode);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    EXPECT_EQ(exitCode, 37u);
    // The exit code alone would not tell this from a normal exit with 37, which would destroy
    // g_mark and so create the file.
    EXPECT_FALSE(fs::exists(mark)) << "a static destructor ran";
}

TEST(Win32Process, PathsAndEnvironment) {
    const std::u16string current = platform::GetCurrentDirectory();
    ASSERT_FALSE(current.empty());
    EXPECT_NE(current.back(), u'\\');
    // "a" and ".." cancel out and "." is dropped, leaving b\c below the current folder. Joining
    // with a backslash works because the current folder was just shown not to end in one.
    EXPECT_EQ(platform::GetFullPathName(u"a\\..\\b\\.\\c"), current + u"\\b\\c");
    EXPECT_EQ(platform::GetFullPathName(u"C:/x/./y/../z"), u"C:\\x\\z");
    // A drive letter without a slash, as in C:x, still depends on that drive's current folder, and
    // \x depends on the current drive, so neither counts as absolute.
    const std::pair<const char*, bool> absolute[] = {
        {"C:\\x", true}, {"c:/x", true}, {"\\\\server\\share", true}, {"C:x", false}, {"x\\y", false},
        {"\\x", false},  {"", false},
    };
    for (const auto& [path, expected] : absolute) EXPECT_EQ(platform::IsAbsolutePath(path), expected) << path;

    std::string problem;
    EXPECT_TRUE(platform::ProcessPathsAreRepresentable(problem)) << problem;
    EXPECT_TRUE(platform::IsAbsolutePath(platform::GetModuleFileName()));

    ::SetEnvironmentVariableW(L"SKV_TEST_VALUE", L"K\u00e4se");
    // The value passes from UTF-16 to UTF-8: U+00E4 becomes the two bytes C3 A4.
    EXPECT_EQ(platform::GetEnvironmentVariable("SKV_TEST_VALUE"), std::optional<std::string>("K\xC3\xA4se"));
    ::SetEnvironmentVariableW(L"SKV_TEST_VALUE", L"");
    // A variable set to nothing is different from one that is not set: the first gives an empty
    // string, the second no value.
    EXPECT_EQ(platform::GetEnvironmentVariable("SKV_TEST_VALUE"), std::optional<std::string>(""));
    ::SetEnvironmentVariableW(L"SKV_TEST_VALUE", nullptr);
    EXPECT_EQ(platform::GetEnvironmentVariable("SKV_TEST_VALUE"), std::nullopt);
    EXPECT_EQ(platform::GetCurrentProcessId(), ::GetCurrentProcessId());
}

// The log writes between a failure and its report: each call leaves the last error as it found it.
template <typename Call>
auto KeepingLastError(Call call) {
    // A marker value no call here is expected to set. The call must return something, which is why
    // the lambda around WriteDebugOutput below returns true.
    platform::SetLastError(4321);
    auto result = call();
    EXPECT_EQ(platform::GetLastError(), 4321u);
    return result;
}

TEST(Win32LogFile, AppendsToARegularFileOnlyAndKeepsTheLastError) {
    skvtest::TempDir dir;
    const std::string log = (dir.path() / "SKVLauncher.log").string();
    EXPECT_TRUE(KeepingLastError([&] { return platform::AppendToLogFile(log.c_str(), "one\r\n", 5); }));
    EXPECT_TRUE(KeepingLastError([&] { return platform::AppendToLogFile(log.c_str(), "two\r\n", 5); }));
    EXPECT_EQ(skvtest::ReadFile(log), "one\r\ntwo\r\n");
    EXPECT_FALSE(KeepingLastError([&] { return platform::AppendToLogFile(dir.str().c_str(), "x", 1); }))
        << "a folder is no log";
    // A second name for the log would let the lines land elsewhere.
    const std::string second = (dir.path() / "other.log").string();
    ASSERT_TRUE(::CreateHardLinkW(fs::path(second).c_str(), fs::path(log).c_str(), nullptr));
    // The refusal applies to the file's original name too, since both names now lead to the same
    // file. Reading through the second name confirms that no third line arrived.
    EXPECT_FALSE(KeepingLastError([&] { return platform::AppendToLogFile(log.c_str(), "three\r\n", 7); }));
    EXPECT_EQ(skvtest::ReadFile(second), "one\r\ntwo\r\n");
    EXPECT_TRUE(KeepingLastError([&] { return platform::RemoveLogFile(second.c_str()); }));
    EXPECT_TRUE(KeepingLastError([&] { return platform::RemoveLogFile(log.c_str()); }));
    EXPECT_FALSE(fs::exists(log));
    EXPECT_TRUE(KeepingLastError([&] { return platform::RemoveLogFile(log.c_str()); }))
        << "a missing log counts as removed";
    EXPECT_TRUE(KeepingLastError([] {
        platform::WriteDebugOutput("debug line\n", 11);
        return true;
    }));
}

TEST(Win32Locale, TheTerritoryIsTwoCapitalLettersOrNothing) {
    const std::string territory = platform::UserTerritory();
    if (!territory.empty()) {
        ASSERT_EQ(territory.size(), 2u);
        for (char c : territory) EXPECT_TRUE(c >= 'A' && c <= 'Z') << territory;
    }
    // The territory is the part between the underscore and the dot.
    EXPECT_EQ(platform::TerritoryOfLocale("en_GB.UTF-8"), "GB");
}

TEST(Win32Time, LocalTimeIsSystemTimeShiftedByTheZone) {
    const platform::SystemTime utc = platform::GetSystemTime();
    const platform::SystemTime local = platform::GetLocalTime();
    // Counts minutes from the start of the month and leaves out month and year, so the results
    // compare only within one day; hence the guard on the day below.
    auto minutes = [](const platform::SystemTime& t) { return (t.day * 24 + t.hour) * 60 + t.minute; };
    TIME_ZONE_INFORMATION zone{};
    const DWORD mode = ::GetTimeZoneInformation(&zone);
    // Windows defines UTC as local time plus the bias. Two hours east of UTC the bias is -120: at
    // 10:00 UTC it is 12:00 locally, and 600 - 720 gives -120.
    const int bias = zone.Bias + (mode == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias);
    if (utc.day == local.day && utc.minute != 59) {
        EXPECT_EQ(minutes(utc) - minutes(local), bias);
    }
    // The offset is in seconds, positive to the east, and ignores daylight time even while it
    // applies: a bias of -60 with a standard bias of 0 gives 3600.
    EXPECT_EQ(platform::GetStandardUtcOffset(), -(zone.Bias + zone.StandardBias) * 60);
    EXPECT_GE(utc.year, 2024);
    EXPECT_NEAR(static_cast<double>(platform::GetUnixTime()), static_cast<double>(std::time(nullptr)), 2.0);
}

}  // namespace
