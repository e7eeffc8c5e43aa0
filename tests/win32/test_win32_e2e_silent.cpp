// The built launcher end to end under Wine, silent mode: a Windows deployment in the prefix's C:
// drive (the launcher, the signed "libcurl.dll" and update library, a scrambled "DLConfig.xml", the
// hive's log level) against the native product server that tests/win32/e2e/e2e-fixture.sh starts.
// One deployment serves every scenario, in the order a real machine meets them; the usage reports go
// to the receiver the fixture starts on 127.0.0.1:443.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Win32TestSupport.h"
#include "common/LauncherTypes.h"
#include "e2e/Win32E2eSupport.h"
#include "platform/SystemPaths.h"
#include "platform/Text.h"
#include "platform/WindowMessage.h"
#include "platform/win32/WindowsApi.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace win32e2e;

class Win32SilentE2e : public testing::Test {
protected:
    static void SetUpTestSuite() { LayOutDeployment(Top(), Deploy()); }

    static fs::path Top() { return "C:\\skv-e2e"; }
    static fs::path Deploy() { return Top() / "deploy"; }

    // One silent run; its exit code and its log (the log of this run only).
    struct Run {
        DWORD exitCode = 0xFFFFFFFF;
        std::string log;      // this run's only
        std::string summary;  // the one summary line on its output
    };

    // One silent run, its standard output and error read through a pipe. The log is the one in the
    // folder above the deployment.
    static Run RunSilent(const fs::path& deploy = Deploy()) {
        Run run;
        const fs::path log = deploy.parent_path() / "SKVLauncher.log";
        std::error_code ignored;
        fs::remove(log, ignored);
        std::wstring command = L"\"" + (deploy / "SKVLauncher.exe").wstring() + L"\" SilentUpdate";
        HANDLE token = UnelevatedToken();
        EXPECT_NE(token, nullptr) << ::GetLastError();
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        EXPECT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inherited, 0));
        ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
        PROCESS_INFORMATION started{};
        const bool ok = ::CreateProcessAsUserW(token, nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                                               nullptr, deploy.wstring().c_str(), &startup, &started);
        const DWORD startError = ::GetLastError();
        ::CloseHandle(writeEnd);
        std::string output;
        if (ok) {
            // Read on a thread of its own, left behind if need be: a program the launcher started
            // that inherited the pipe keeps it open after the launcher's end.
            auto reader = std::make_shared<std::promise<std::string>>();
            std::future<std::string> read = reader->get_future();
            std::thread([reader, readEnd] {
                std::string text;
                char buffer[4096];
                DWORD got = 0;
                while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
                    text.append(buffer, got);
                ::CloseHandle(readEnd);
                reader->set_value(std::move(text));
            }).detach();
            EXPECT_EQ(::WaitForSingleObject(started.hProcess, 120000), WAIT_OBJECT_0);
            if (read.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
                output = read.get();
            else
                ADD_FAILURE() << "the launcher's output pipe is still open after its end: a program it "
                                 "started holds it";
            ::GetExitCodeProcess(started.hProcess, &run.exitCode);
            ::CloseHandle(started.hThread);
            ::CloseHandle(started.hProcess);
        } else {
            ADD_FAILURE() << "the launcher did not start: " << startError;
            ::CloseHandle(readEnd);
        }
        if (token) ::CloseHandle(token);
        run.log = fs::exists(log) ? skvtest::ReadFile(log) : std::string("<no log>");
        int summaries = 0;
        for (std::string line : skvtest::SplitLines(output)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("SKVLauncher: ", 0) != 0 || line.rfind("SKVLauncher: data file ", 0) == 0)
                continue;
            run.summary = line;
            ++summaries;
        }
        EXPECT_EQ(summaries, 1) << output;
        return run;
    }

    // The last usage report the receiver on 127.0.0.1:443 took: its head lines and its body.
    static std::pair<std::string, Json::Value> LastReport() {
        const std::string all = skvtest::ReadFile(Env("SKV_E2E_REPORTS"));
        const size_t start = all.rfind("POST ");
        const size_t body = all.find('{', start);
        Json::Value report;
        if (start == std::string::npos || body == std::string::npos) return {all, report};
        EXPECT_TRUE(Json::Reader().parse(all.substr(body), report)) << all.substr(body);
        return {all.substr(start, body - start), report};
    }

    // Whether the tray's window comes up while its process runs (it logs its start before it makes
    // the window); bounded by the process's end and 60 s.
    static bool TrayWindowComes(HANDLE process) {
        for (int i = 0; i < 1200; ++i) {
            if (::FindWindowW(L"SKYVANETRAY", L"SkyvaneTray")) return true;
            if (::WaitForSingleObject(process, 50) == WAIT_OBJECT_0) return false;
        }
        return false;
    }

    static std::string Installed() { return InstalledVersion(Deploy()); }
    static bool ProgramFolderEmpty() { return win32e2e::ProgramFolderEmpty(Deploy()); }
};

// The first run meets 1.0.0 on the server signed in the maker's name under a root the machine does not
// trust: it is downloaded and refused before it runs, and nothing is installed.
TEST_F(Win32SilentE2e, AFirstInstallationRefusesAForeignSignedPackage) {
    Publish("foreign-signed.exe", "1.0.0");
    const auto [exitCode, log, summary] = RunSilent();
    EXPECT_TRUE(Logged(log, "Local Skyvane version:Not-Found")) << log;
    EXPECT_TRUE(Logged(log, "Server Skyvane version:e2e-1.0.0(en)")) << log;
    EXPECT_TRUE(Logged(log, "Download package successfully.")) << log;
    EXPECT_TRUE(Logged(log,
                       "Cannot verify digital signature of program "
                       "C:\\skv-e2e\\deploy\\Backup\\SkyvanePackage.exe.tmp."))
        << log;
    EXPECT_FALSE(Logged(log, "Start extracting package...")) << log;
    EXPECT_FALSE(Logged(log, "Package extracted successfully.")) << log;
    EXPECT_EQ(exitCode, 0u) << log;
    EXPECT_EQ(summary.rfind("SKVLauncher: failed; no package installed", 0), 0u) << summary;
    EXPECT_NE(summary.find("; failed at location 1133071900"), std::string::npos) << summary;
    EXPECT_TRUE(ProgramFolderEmpty());
}

// The same program signed by the maker passes the check and is run as the extractor, without a
// console window of its own; it is none (it ends with 2), so the run fails and still nothing is
// installed.
TEST_F(Win32SilentE2e, AMakerSignedPackageIsRunAsTheExtractor) {
    Publish("not-an-extractor.exe", "1.0.0");
    const fs::path console = Top() / "extractor-console.txt";
    std::error_code ignored;
    fs::remove(console, ignored);
    ::SetEnvironmentVariableW(L"SKV_TEST_CONSOLE_RECORD", console.wstring().c_str());
    ::FreeConsole();  // as a user's start: no console for the windowed launcher to hand down
    const auto [exitCode, log, summary] = RunSilent();
    ::SetEnvironmentVariableW(L"SKV_TEST_CONSOLE_RECORD", nullptr);
    EXPECT_EQ(fs::exists(console) ? skvtest::ReadFile(console) : "<not run>", "no window\n");
    EXPECT_TRUE(Logged(log, "Download package successfully.")) << log;
    EXPECT_TRUE(Logged(log, "Image C:\\skv-e2e\\deploy\\Backup\\SkyvanePackage.exe.tmp verified.")) << log;
    EXPECT_FALSE(Logged(log,
                        "Cannot verify digital signature of program "
                        "C:\\skv-e2e\\deploy\\Backup\\SkyvanePackage.exe.tmp."))
        << log;
    EXPECT_TRUE(Logged(log, "Start extracting package...")) << log;
    EXPECT_TRUE(Logged(log, "Error extracting package. sfx_err(2)")) << log;
    EXPECT_FALSE(Logged(log, "Package extracted successfully.")) << log;
    EXPECT_EQ(exitCode, 0u) << log;
    EXPECT_EQ(summary.rfind("SKVLauncher: failed; no package installed", 0), 0u) << summary;
    EXPECT_TRUE(ProgramFolderEmpty());
}

// Version 1.0.0, signed by the maker, around the Windows extractor: the first installation, and its
// result posted as a usage report through WinHTTP.
TEST_F(Win32SilentE2e, InstallsTheFirstPackage) {
    Publish("1.0.0.exe", "1.0.0");
    const auto [exitCode, log, summary] = RunSilent();
    EXPECT_TRUE(Logged(log, "Local Skyvane version:Not-Found")) << log;
    EXPECT_TRUE(Logged(log, "Package extracted successfully.")) << log;
    EXPECT_EQ(exitCode, 0u) << log;
    EXPECT_NE(summary.find("; package e2e-1.0.0(en) installed (was none)"), std::string::npos) << summary;
    EXPECT_NE(summary.find("; scanner not started"), std::string::npos) << summary;
    const auto [head, report] = LastReport();
    EXPECT_EQ(head.rfind("POST /qlx/event?from=launcher\n", 0), 0u) << head;
    EXPECT_NE(head.find("X-QLX-Product: Orrim_QLXv2\n"), std::string::npos) << head;
    EXPECT_EQ(report["Data"]["Event"].asString(), "SilentUpdateResult") << report;
    EXPECT_EQ(report["Data"]["Value"].asString(), std::to_string(LR_SUCCESS)) << report;
    EXPECT_EQ(report["VID"].asString(), "e2e") << report;
    EXPECT_EQ(Installed(), "1.0.0");
}

TEST_F(Win32SilentE2e, UpdatesToTheNextPackage) {
    Publish("1.0.1.exe", "1.0.1");
    const auto [exitCode, log, summary] = RunSilent();
    EXPECT_TRUE(Logged(log, "Local Skyvane version:e2e-1.0.0(en)")) << log;
    EXPECT_TRUE(Logged(log, "Server Skyvane version:e2e-1.0.1(en)")) << log;
    EXPECT_TRUE(Logged(log, "Update Tray ...")) << log;
    EXPECT_TRUE(Logged(log, "Confirm program integrity before launch...")) << log;
    EXPECT_FALSE(Logged(log, "Skyvane missing some components. Quit now.")) << log;
    EXPECT_EQ(exitCode, 0u) << log;
    EXPECT_NE(summary.find("; package e2e-1.0.1(en) installed (was e2e-1.0.0(en))"), std::string::npos)
        << summary;
    EXPECT_EQ(Installed(), "1.0.1");
    const fs::path served = fs::path(Env("SKV_E2E_SITE")) / "skyvane";
    EXPECT_EQ(skvtest::ReadFile(Deploy() / "Skyvane/skyvane.ini.xml"),
              skvtest::ReadFile(served / "skyvane.ini.xml"));
    EXPECT_TRUE(skvtest::ReadFile(Deploy() / "Backup/SkyvanePackage.exe") ==
                skvtest::ReadFile(served / "SkyvanePackage.exe"));
    for (const char* name : {"libcurl.dll", "libeay32.dll", "ssleay32.dll"})
        EXPECT_TRUE(skvtest::ReadFile(Deploy() / "Skyvane" / name) == skvtest::ReadFile(Deploy() / name))
            << name;
}

// Nothing new on the server: the installed package is left alone.
TEST_F(Win32SilentE2e, LeavesAnUnchangedPackageAlone) {
    const auto [exitCode, log, summary] = RunSilent();
    EXPECT_TRUE(Logged(log, "Main program is up-to-date.")) << log;
    EXPECT_FALSE(Logged(log, "Start downloading package...")) << log;
    EXPECT_NE(summary.find("; package e2e-1.0.1(en) unchanged"), std::string::npos) << summary;
    EXPECT_EQ(exitCode, 0u) << log;
    EXPECT_EQ(Installed(), "1.0.1");
}

// A newer package signed in the maker's name under the foreign root: refused, and the installation
// goes back to the backup of 1.0.1.
TEST_F(Win32SilentE2e, RollsBackAfterAForeignSignedPackage) {
    Publish("foreign-1.0.2.exe", "1.0.2");
    const auto [exitCode, log, summary] = RunSilent();
    EXPECT_TRUE(Logged(log, "Server Skyvane version:e2e-1.0.2(en)")) << log;
    EXPECT_TRUE(Logged(log,
                       "Cannot verify digital signature of program "
                       "C:\\skv-e2e\\deploy\\Backup\\SkyvanePackage.exe.tmp."))
        << log;
    EXPECT_TRUE(Logged(log, "Rolled back to a previous backup.")) << log;
    EXPECT_EQ(exitCode, 0u) << log;
    EXPECT_NE(summary.find("; new package failed, rolled back to e2e-1.0.1(en)"), std::string::npos)
        << summary;
    EXPECT_EQ(Installed(), "1.0.1");
}

// The tray program's restart after an installation, in a deployment of its own (the suite's files, its
// configuration pointed at a site folder of its own), so it needs no other case before it. The maker's
// tray stand-in runs from the program-files folder. Wine's Task Scheduler cannot be read, so the task's
// action reaches the launcher through the Wine-only seam of platform/win32/TaskSchedulerSeam.h.
TEST_F(Win32SilentE2e, StopsReplacesAndRestartsTheTrayWithTheTasksArguments) {
    const fs::path deploy = Top() / "tray" / "deploy";
    std::error_code ignored;
    fs::remove_all(deploy.parent_path(), ignored);
    fs::create_directories(deploy);
    fs::copy(Env("SKV_E2E_FILES"), deploy, fs::copy_options::recursive);
    std::string config = skvtest::ReadFile(Deploy() / "DLConfig.xml");
    ScrambleBytes(config.data(), config.size());
    const std::string site = "skyvane/</SkyvaneServerURL>";
    ASSERT_NE(config.find(site), std::string::npos) << config;
    config.replace(config.find(site), site.size(), "skyvane-tray/</SkyvaneServerURL>");
    ScrambleBytes(config.data(), config.size());
    skvtest::WriteFile(deploy / "DLConfig.xml", config);
    Publish("tray-1.3.0.exe", "1.3.0", "skyvane-tray");

    // The running tray, and a file of its folder that the update clears away.
    const fs::path trayFolder = fs::path(platform::Utf8ToUtf16(platform::ProgramFilesFolder())) /
                                "Zorvik Labs" / "SkyvaneTray" / "tray";
    fs::remove_all(trayFolder, ignored);
    fs::create_directories(trayFolder);
    const fs::path tray = trayFolder / "SkyvaneTray.exe";
    fs::copy_file(Env("SKV_E2E_TRAY"), tray);
    skvtest::WriteFile(trayFolder / "stale.dat", "old file");
    std::wstring line = L"\"" + tray.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION old{};
    ASSERT_TRUE(::CreateProcessW(tray.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 trayFolder.wstring().c_str(), &startup, &old))
        << ::GetLastError();
    ::CloseHandle(old.hThread);
    ASSERT_TRUE(TrayWindowComes(old.hProcess)) << "the old tray's window";

    ::SetEnvironmentVariableW(L"SKV_WINE_TASK_ACTION",
                              L"\\Skyvane System Tray|C:\\Elsewhere\\SkyvaneTray.exe|--minimized --From "
                              L"Scheduler --quiet");
    const auto [exitCode, log, summary] = RunSilent(deploy);
    ::SetEnvironmentVariableW(L"SKV_WINE_TASK_ACTION", nullptr);

    EXPECT_EQ(::WaitForSingleObject(old.hProcess, 10000), WAIT_OBJECT_0) << "the old tray has ended";
    ::TerminateProcess(old.hProcess, 1);
    ::CloseHandle(old.hProcess);
    EXPECT_TRUE(Logged(log, "Update Tray ...")) << log;
    EXPECT_NE(log.find(", wstrTrayFolder= " + platform::Utf16ToUtf8(trayFolder.u16string()) + "["),
              std::string::npos)
        << log;
    EXPECT_EQ(exitCode, 0u) << log;
    EXPECT_NE(summary.find("; package e2e-1.3.0(en) installed (was none)"), std::string::npos) << summary;
    EXPECT_NE(summary.find("; tray program restarted"), std::string::npos) << summary;
    EXPECT_FALSE(fs::exists(trayFolder / "stale.dat")) << "the folder is emptied first";
    EXPECT_TRUE(skvtest::ReadFile(tray) ==
                skvtest::ReadFile(deploy / "Skyvane" / "tray" / "SkyvaneTray.exe"));

    // Started once, from the tray folder, with the task's arguments less "--From WORD"; still there to
    // answer, and the stop request ends it.
    const std::vector<std::string> starts =
        skvtest::SplitLines(skvtest::ReadFile(trayFolder / "tray-started.log"));
    ASSERT_EQ(starts.size(), 1u);
    const DWORD id = std::strtoul(starts[0].c_str() + std::string("started ").size(), nullptr, 10);
    EXPECT_EQ(starts[0], "started " + std::to_string(id) + " --minimized --quiet");
    HANDLE restarted =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
    ASSERT_NE(restarted, nullptr) << "the restarted tray runs";
    wchar_t image[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    EXPECT_TRUE(::QueryFullProcessImageNameW(restarted, 0, image, &size));
    EXPECT_EQ(_wcsicmp(image, tray.wstring().c_str()), 0) << platform::Utf16ToUtf8(win32test::ToU16(image));
    ASSERT_TRUE(TrayWindowComes(restarted)) << "the restarted tray's window";
    EXPECT_EQ(platform::SendCopyData(u"SKYVANETRAY", u"SkyvaneTray", 2, {}, 10000),
              platform::SendResult::Handled);
    EXPECT_EQ(::WaitForSingleObject(restarted, 10000), WAIT_OBJECT_0);
    ::TerminateProcess(restarted, 1);
    ::CloseHandle(restarted);
    fs::remove_all(trayFolder, ignored);
}

// ---- Components and the filter ----

constexpr uint32_t kQuarraEngine = 0x20000100;
constexpr uint32_t kQuarraPattern = 4;
constexpr uint32_t kWhitelist = 0x40800000;

// A deployment of its own (the suite above has left it), whose configuration also names the
// component service and three components, through the signed update-library stand-in; the package
// it installs names the pattern folder and enables the filter against the same server, carrying the
// signed filter-library stand-in.
class Win32SilentComponentsE2e : public Win32SilentE2e {
protected:
    static void SetUpTestSuite() {
        Win32SilentE2e::SetUpTestSuite();
        if (HasFatalFailure()) return;
        std::string config = skvtest::ReadFile(Deploy() / "DLConfig.xml");
        ScrambleBytes(config.data(), config.size());
        const size_t end = config.rfind("</DLConfig>");
        ASSERT_NE(end, std::string::npos) << config;
        config.insert(end, "<TDWServerURL>" + Env("SKV_E2E_SERVER") +
                               "tdw/</TDWServerURL><ModulePath>./Skyvane/modules</ModulePath><Components>"
                               "<Component name=\"QuarraEngine\" required=\"true\" doUpdate=\"true\"/>"
                               "<Component name=\"QuarraPattern\" required=\"true\" doUpdate=\"true\"/>"
                               "<Component name=\"WhitelistPattern\" required=\"true\" doUpdate=\"true\"/>"
                               "</Components>");
        ScrambleBytes(config.data(), config.size());
        skvtest::WriteFile(Deploy() / "DLConfig.xml", config);
    }

    // Publishes a component on the service ("tdw/<type>"): its version and one file.
    static void PublishComponent(uint32_t type, const std::string& version, const std::string& name,
                                 const std::string& bytes) {
        char text[9];
        std::snprintf(text, sizeof text, "%08x", type);
        const fs::path folder = fs::path(Env("SKV_E2E_SITE")) / "tdw" / text;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        skvtest::WriteFile(folder / "version", version + "\n");
        skvtest::WriteFile(folder / "files" / name, bytes);
    }
    // The engine stand-in of that version, signed by the maker (made by the fixture).
    static std::string Engine(const std::string& version) {
        return skvtest::ReadFile(fs::path(Env("SKV_E2E_COMPONENTS")) / ("Quarra64-" + version + ".dll"));
    }
    static void PublishFilter(uint32_t version) {
        const fs::path folder = fs::path(Env("SKV_E2E_SITE")) / "nimbra";
        skvtest::WriteFile(folder / "version", std::to_string(version) + "\n");
        skvtest::WriteFile(folder / "filter.ptn", FilterBytes(version));
    }
    static std::string FilterBytes(uint32_t version) {
        return "filter pattern " + std::to_string(version) + "\n" +
               std::string(8192, char('a' + version % 26));
    }
    static std::vector<std::string> Patterns() {
        std::vector<std::string> names;
        std::error_code ignored;
        for (auto& entry : fs::directory_iterator(Deploy() / "Skyvane/pattern", ignored))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string InstalledEngine() {
        const fs::path engine = Deploy() / "Skyvane/modules/Quarra64.dll";
        return fs::exists(engine) ? skvtest::ReadFile(engine) : "<none>";
    }
};

TEST_F(Win32SilentComponentsE2e, InstallsThePublishedComponentsAndTheFilterWithThePackage) {
    Publish("1.2.0.exe", "1.2.0");
    const std::string engine = Engine("6.0.1195");
    ASSERT_FALSE(engine.empty());
    PublishComponent(kQuarraEngine, "6.0.1195", "Quarra64.dll", engine);
    PublishComponent(kQuarraPattern, "1795", "qrvpat.1795", win32test::PatternBytes(1795));
    PublishComponent(kWhitelist, "45", "zvwlchk.ptn", win32test::PatternBytes(45));
    PublishFilter(7);
    const auto [exitCode, log, summary] = RunSilent();
    EXPECT_TRUE(Logged(log, "Package extracted successfully.")) << log;
    ASSERT_TRUE(Logged(log, "TDW library loaded")) << log;
    EXPECT_TRUE(Logged(log, "Component[1] klass(3)type(00000004)act(80) origin(0000.0000)result(1795.0000)."))
        << log;
    EXPECT_TRUE(Logged(log, "TDWUpdateManager::Update() update succeed:")) << log;
    EXPECT_TRUE(Logged(log, "Nimbra updated successfully")) << log;
    EXPECT_EQ(exitCode, 0u) << log;
    EXPECT_NE(summary.find("; package e2e-1.2.0(en) installed (was none)"), std::string::npos) << summary;
    EXPECT_NE(summary.find("; components updated: QuarraEngine 0.0 -> 6.0, QuarraPattern 0.0 -> 1795.0, "
                           "WhitelistPattern 0.0 -> 45.0;"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("; filter updated"), std::string::npos) << summary;
    EXPECT_EQ(Patterns(),
              (std::vector<std::string>{"nimbra.ptn", "nimbra.ver", "qrvpat.1795", "zvwlchk.ptn"}));
    EXPECT_TRUE(InstalledEngine() == engine);
    EXPECT_TRUE(skvtest::ReadFile(Deploy() / "Skyvane/pattern/nimbra.ptn") == FilterBytes(7));
    EXPECT_EQ(skvtest::ReadFile(Deploy() / "Skyvane/pattern/nimbra.ver"), "7\n");
}

// Newer engine, pattern and filter; the whitelist and the package stay. The older pattern is purged.
TEST_F(Win32SilentComponentsE2e, UpdatesTheNewerComponentsAndTheFilter) {
    const std::string engine = Engine("6.1.1203");
    ASSERT_FALSE(engine.empty());
    PublishComponent(kQuarraEngine, "6.1.1203", "Quarra64.dll", engine);
    PublishComponent(kQuarraPattern, "1796", "qrvpat.1796", win32test::PatternBytes(1796));
    PublishFilter(8);
    const auto [exitCode, log, summary] = RunSilent();
    EXPECT_TRUE(Logged(log, "Main program is up-to-date.")) << log;
    EXPECT_TRUE(Logged(log, "Component[0] klass(2)type(20000100)act(2) origin(0006.0000)result(0006.0001)."))
        << log;
    EXPECT_TRUE(Logged(log, "Component[1] klass(3)type(00000004)act(2) origin(1795.0000)result(1796.0000)."))
        << log;
    EXPECT_TRUE(Logged(log, "Component[1] klass(3)type(00000004)act(80) origin(1795.0000)result(1796.0000)."))
        << log;
    EXPECT_TRUE(Logged(log, "Component[2] klass(3)type(40800000)act(80) origin(0045.0000)result(0045.0000)."))
        << log;
    EXPECT_TRUE(Logged(log, "Only 1 copy of qrvpat. pattern kept")) << log;
    EXPECT_TRUE(Logged(log, "Nimbra updated successfully")) << log;
    EXPECT_EQ(exitCode, 0u) << log;
    EXPECT_NE(summary.find("; package e2e-1.2.0(en) unchanged"), std::string::npos) << summary;
    EXPECT_NE(summary.find("; components updated: QuarraEngine 6.0 -> 6.1, QuarraPattern 1795.0 -> 1796.0;"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("; filter updated"), std::string::npos) << summary;
    EXPECT_EQ(Patterns(),
              (std::vector<std::string>{"nimbra.ptn", "nimbra.ver", "qrvpat.1796", "zvwlchk.ptn"}));
    EXPECT_TRUE(InstalledEngine() == engine);
    EXPECT_TRUE(skvtest::ReadFile(Deploy() / "Skyvane/pattern/nimbra.ptn") == FilterBytes(8));
    EXPECT_EQ(skvtest::ReadFile(Deploy() / "Skyvane/pattern/nimbra.ver"), "8\n");
}

// A newer engine signed in the maker's name under the foreign root (Wine's trust provider accepts it;
// the update library's own chain check does not): nothing of the call is installed, not even the
// newer pattern beside it. The filter is current.
TEST_F(Win32SilentComponentsE2e, RefusesAnEngineNotSignedByTheMaker) {
    const std::string installed = InstalledEngine(), foreign = Engine("foreign");
    ASSERT_FALSE(foreign.empty());
    PublishComponent(kQuarraEngine, "6.2.1300", "Quarra64.dll", foreign);
    PublishComponent(kQuarraPattern, "1797", "qrvpat.1797", win32test::PatternBytes(1797));
    const auto [exitCode, log, summary] = RunSilent();
    EXPECT_TRUE(Logged(log, "Component[0] klass(2)type(20000100)act(2) origin(0006.0001)result(0006.0002)."))
        << log;
    EXPECT_TRUE(
        Logged(log,
               "TDWUpdateManager::Update() failed(11): A downloaded file does not match its manifest or "
               "lacks the maker's signature"))
        << log;
    EXPECT_TRUE(Logged(log, "Nimbra no need update")) << log;
    EXPECT_EQ(exitCode, 0u) << log;
    EXPECT_NE(summary.find("; no component updated; filter up to date"), std::string::npos) << summary;
    EXPECT_TRUE(InstalledEngine() == installed);
    EXPECT_EQ(Patterns(),
              (std::vector<std::string>{"nimbra.ptn", "nimbra.ver", "qrvpat.1796", "zvwlchk.ptn"}));
}

}  // namespace
