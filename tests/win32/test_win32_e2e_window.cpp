// The built launcher end to end under Wine, window mode: the silent suite's deployment (made by
// tests/win32/e2e/e2e-fixture.sh with SKV_E2E_DISPLAY=1) with the window files, SKVLauncher.exe started
// without arguments on the fixture's Xvfb display and played as a user plays it: keys and clicks
// through SendInput, its windows found by class and title, the screen read pixel by pixel. Every wait
// on the launcher or its windows has a deadline, and a launcher still running when a case ends is
// ended, so a lost key or click fails its case instead of hanging the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The dialog's headers before windows.h: they name the same controls and styles as constants.
#include "Downloader/Downloader.h"
#include "Downloader/MainDlgControls.h"
#include "Quenta.client.common/DLStringReader.h"
#include "Win32WindowSupport.h"
#include "e2e/Win32E2eSupport.h"
#include "platform/Text.h"
#include "platform/win32/WindowsApi.h"
#include "support/ScreenPixels.h"
#include "support/TestSupport.h"

// After windows.h.
#include <tlhelp32.h>
#include <winsock2.h>

namespace fs = std::filesystem;
using namespace win32e2e;
using namespace win32test;
using Quenta::client::DLStringReader;
namespace keys = Quenta::client;

namespace {

// What one user action may take to show on screen (a key, a click, a box opening); a launcher step
// over the network or an extraction gets the child bound.
constexpr DWORD kActionTimeoutMs = 10000;

// Polls until done() holds, the process ends or the deadline passes; between looks the wait is on
// the process, so its end cuts the wait short. Whether done() held at the end.
bool WaitUntil(HANDLE process, DWORD timeoutMs, const std::function<bool()>& done) {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    while (!done()) {
        if (::WaitForSingleObject(process, 1) == WAIT_OBJECT_0 || ::GetTickCount64() >= deadline)
            return done();
    }
    return true;
}

// One launcher in window mode, started as the user (see UnelevatedToken) in the deployment. Ended
// if it still runs when the case ends.
class LauncherProcess {
public:
    explicit LauncherProcess(const fs::path& deploy) {
        std::wstring command = L"\"" + (deploy / "SKVLauncher.exe").wstring() + L"\"";
        HANDLE token = UnelevatedToken();
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (token && ::CreateProcessAsUserW(token, nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                            nullptr, deploy.wstring().c_str(), &startup, &started)) {
            ::CloseHandle(started.hThread);
            process_ = started.hProcess;
        } else {
            ADD_FAILURE() << "the launcher did not start: " << ::GetLastError();
        }
        if (token) ::CloseHandle(token);
    }
    ~LauncherProcess() {
        if (!process_) return;
        if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
            ::TerminateProcess(process_, 1);
            ::WaitForSingleObject(process_, kChildTimeoutMs);
        }
        ::CloseHandle(process_);
    }
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;

    HANDLE Handle() const { return process_; }
    // Its exit code in full; ~0 when it did not end in time (it is then ended).
    DWORD Wait() {
        if (!process_) return ~DWORD{0};
        if (::WaitForSingleObject(process_, kChildTimeoutMs) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the launcher did not end in time";
            ::TerminateProcess(process_, 1);
            ::WaitForSingleObject(process_, kChildTimeoutMs);
            return ~DWORD{0};
        }
        DWORD code = ~DWORD{0};
        ::GetExitCodeProcess(process_, &code);
        return code;
    }
    HWND MainWindow() const { return WaitForWindow(process_, L"#32770", kMainTitle); }
    HWND Box() const { return WaitForWindow(process_, L"#32770", kBoxCaption); }

private:
    HANDLE process_ = nullptr;
};

std::string ControlText(HWND dialog, int id) {
    return WindowText(::GetDlgItem(dialog, id));
}

// A control's text read by its own thread, between two of its messages: so a text read between two
// such reads of another control that agree belongs with it (the dialog changes both in one message).
bool SentText(HWND dialog, int id, std::string& text) {
    wchar_t buffer[512] = {};
    DWORD_PTR length = 0;
    if (!::SendMessageTimeoutW(::GetDlgItem(dialog, id), WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buffer),
                               SMTO_ABORTIFHUNG, kActionTimeoutMs, &length))
        return false;
    text = platform::Utf16ToUtf8(ToU16(std::wstring(buffer, std::min<size_t>(length, 511))));
    return true;
}

// The percentage a "%3d%%" text shows; -1 for any other text.
int ShownPercent(const std::string& text) {
    int value = -1;
    char sign = 0;
    if (text.size() != 4 || std::sscanf(text.c_str(), "%3d%c", &value, &sign) != 2 || sign != '%') return -1;
    char again[8];
    std::snprintf(again, sizeof again, "%3d%%", value);
    return text == again && value >= 0 && value <= 100 ? value : -1;
}

// The message box's message: its longest static text (the other static is the icon).
std::string BoxText(HWND box) {
    std::string longest;
    for (HWND child = ::GetWindow(box, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        wchar_t name[32] = {};
        ::GetClassNameW(child, name, 32);
        std::string text = WindowText(child);
        if (_wcsicmp(name, L"Static") == 0 && text.size() > longest.size()) longest = text;
    }
    return longest;
}

// Esc on the dialog until its cancel question opens (a key can be lost while the window comes up).
HWND AskToCancel(const LauncherProcess& launcher, HWND main) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        ::SetForegroundWindow(main);
        SendKeys({VK_ESCAPE});
        HWND box = nullptr;
        if (WaitUntil(launcher.Handle(), kActionTimeoutMs, [&] {
                box = ::FindWindowW(L"#32770", kBoxCaption);
                return box && ::IsWindowVisible(box);
            }))
            return box;
    }
    return nullptr;
}

// Alt and the answer's letter on the box until it closes (a Yes/No box has no Esc).
bool Answer(const LauncherProcess& launcher, HWND box, WORD letter) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        ::SetForegroundWindow(box);
        SendKeys({VK_MENU, letter});
        if (WaitUntil(launcher.Handle(), kActionTimeoutMs, [&] { return !::IsWindow(box); })) return true;
    }
    return false;
}

// A TCP port on 127.0.0.1 that takes connections and never answers: a transfer to it waits for its
// deadline.
class SilentServer {
public:
    SilentServer() {
        WSADATA data{};
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (socket_ == INVALID_SOCKET ||
            ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_, 4) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no listening socket: " << ::WSAGetLastError();
        port_ = ::ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        if (started_) ::WSACleanup();
    }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    bool started_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    int port_ = 0;
};

class Win32WindowE2e : public testing::Test {
protected:
    static void SetUpTestSuite() {
        LayOutDeployment(Top(), Deploy());
        CopyWindowFiles(Deploy());
        ASSERT_TRUE(DLStringReader::GetInstance().Load(ToU16((Deploy() / "dlstr.xml").wstring())));
    }
    void SetUp() override {
        std::error_code ignored;
        fs::remove(Top() / "SKVLauncher.log", ignored);
    }
    // A case may point the launcher elsewhere; the next one meets the fixture's server again.
    void TearDown() override { WriteConfig(Deploy(), Env("SKV_E2E_SERVER")); }

    static fs::path Top() { return "C:\\skv-e2e"; }
    static fs::path Deploy() { return Top() / "deploy"; }
    // This case's launcher log.
    static std::string Log() {
        const fs::path log = Top() / "SKVLauncher.log";
        return fs::exists(log) ? skvtest::ReadFile(log) : std::string("<no log>");
    }
    static std::string Text(uint32_t key) {
        const std::u16string* text = DLStringReader::GetInstance().GetString(key);
        return text ? platform::Utf16ToUtf8(*text) : "<no text>";
    }
};

// The percentages that come with a stage text, and the text each brings.
struct StageText {
    int percent;
    uint32_t key;
};
constexpr StageText kStageTexts[] = {
    {0, keys::L10N_STAGE_STARTUP},        {5, keys::L10N_STAGE_CHECK_NETWORK},
    {8, keys::L10N_STAGE_CHECK_PKG},      {10, keys::L10N_STAGE_DOWNLOAD_PKG},
    {38, keys::L10N_STAGE_APPLY_NEW_PKG}, {48, keys::L10N_STAGE_CHECK_TDW},
    {50, keys::L10N_STAGE_DOWNLOAD_TDW},  {95, keys::L10N_STAGE_CHECK_INTEGRITY},
};

// The first launch of the deployment meets a product server that takes the connection and never
// answers, so the network test waits: the window as it shows then, read off the screen, and the drawn
// Cancel, which ends the process at once with 1004 in full, under a worker still inside the transfer.
TEST_F(Win32WindowE2e, TheShapedWindowItsBarAndTheDrawnCancelWhichEndsWith1004InFull) {
    SilentServer server;
    WriteConfig(Deploy(), server.Url());
    Image skin;
    ASSERT_TRUE(LoadBitmapFromFile(ToU16((Deploy() / "Skyvane_downloader.bmp").wstring()), skin));
    const skvtest::Shot desktop = Screenshot();
    LauncherProcess launcher(Deploy());
    HWND main = launcher.MainWindow();
    ASSERT_NE(main, nullptr) << Log();
    RECT at{};
    ::GetWindowRect(main, &at);
    EXPECT_EQ(at.right - at.left, 460);
    EXPECT_EQ(at.bottom - at.top, 150);
    EXPECT_EQ(at.left, 1024 / 2 - 460 / 2) << "centred on the screen";
    EXPECT_EQ(at.top, 768 / 2 - 150 / 2);

    // The window paints after it is shown: wait for the skin to show.
    skvtest::Shot shot;
    ASSERT_TRUE(WaitUntil(launcher.Handle(), kActionTimeoutMs, [&] {
        shot = Screenshot();
        return shot.At(at.left + 230, at.top + 20) == (skin.At(230, 20) & 0xFFFFFF);
    })) << "the skin never showed";
    ASSERT_EQ(skvtest::SkinMismatch(skin, shot, desktop, at.left, at.top), "");

    // The bar at the percentage the window shows, in one of its 19 pictures; a shot taken while the
    // window repaints can mix two, and one taken while the percentage moves belongs to neither.
    std::set<int> frames;
    int matched = 0;
    for (int shotIndex = 0; shotIndex < 24 && matched < 3; ++shotIndex) {
        const int before = ShownPercent(ControlText(main, IDC_PERCENT_TEXT));
        const skvtest::Shot bar = Screenshot();
        if (before < 0 || ShownPercent(ControlText(main, IDC_PERCENT_TEXT)) != before) continue;
        const int frame = skvtest::ShownFrame(bar, at.left, at.top, before);
        if (frame < 0) continue;
        ++matched;
        frames.insert(frame);
    }
    EXPECT_EQ(matched, 3) << "the bar shows its pictures exactly";
    EXPECT_GT(frames.size(), 1u) << "the fill moves between shots";

    // The pointer comes from outside, so the button sees it arrive: its hover picture shows once it
    // has, and only then is it pressed.
    const int buttonX = at.left + 346 + 45, buttonY = at.top + 113 + 7;
    ASSERT_TRUE(skvtest::ShowsButtonImage(Screenshot(), at.left, at.top, 205)) << "the drawn Cancel, normal";
    ::SetForegroundWindow(main);
    MouseTo(0, 0);
    MouseTo(buttonX, buttonY);
    ASSERT_TRUE(WaitUntil(launcher.Handle(), kActionTimeoutMs, [&] {
        return skvtest::ShowsButtonImage(Screenshot(), at.left, at.top, 204);
    })) << "the drawn Cancel never showed its hover picture";
    MouseButton(MOUSEEVENTF_LEFTDOWN);
    MouseButton(MOUSEEVENTF_LEFTUP);
    EXPECT_EQ(launcher.Wait(), 1004u) << "not cut to 8 bits (236)\n" << Log();
    const std::string log = Log();
    EXPECT_TRUE(Logged(log, "The worker is still running; the process ends without waiting for it.")) << log;
    EXPECT_FALSE(Logged(log, "Test connection successful.")) << log;
    EXPECT_EQ(log.find("Unable to access internet"), std::string::npos) << "the transfer never ended\n"
                                                                        << log;
}

// A first package signed in the maker's name under a foreign root: refused after its download, and
// the internal-error box names the location, which becomes the process's exit code in full.
TEST_F(Win32WindowE2e, ARefusedPackageShowsTheInternalErrorAndEndsWithItsLocationInFull) {
    Publish("foreign-signed.exe", "1.0.0");
    LauncherProcess launcher(Deploy());
    HWND box = launcher.Box();
    ASSERT_NE(box, nullptr) << Log();
    HWND main = ::FindWindowW(L"#32770", kMainTitle);
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(::IsWindowVisible(main)) << "the dialog stays on screen while its box is open";
    // The location's last two digits are the highest percentage the run reached: the one shown.
    const int percent = ShownPercent(ControlText(main, IDC_PERCENT_TEXT));
    ASSERT_GE(percent, 10) << "the download reported";
    const DWORD location = 1133071900u + static_cast<DWORD>(percent);
    const std::string text = BoxText(box);
    const std::string expected =
        "\n" + Text(keys::L10N_MSG_INTERNAL_ERROR) + "\n\n(E:" + std::to_string(location) + ":";
    EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
    EXPECT_EQ(text.back(), ')') << text;
    ASSERT_TRUE(Answer(launcher, box, 'N'));
    EXPECT_EQ(launcher.Wait(), location) << Log();
    const std::string log = Log();
    EXPECT_TRUE(Logged(log,
                       "Cannot verify digital signature of program "
                       "C:\\skv-e2e\\deploy\\Backup\\SkyvanePackage.exe.tmp."))
        << log;
    EXPECT_TRUE(ProgramFolderEmpty(Deploy()));
}

// Esc asks; Yes stops the run at its next report: no box, exit code 0, nothing installed or started.
TEST_F(Win32WindowE2e, EscThenYesCancelsTheRunBeforeAnythingIsInstalled) {
    Publish("scanner-1.1.0.exe", "1.1.0");
    LauncherProcess launcher(Deploy());
    HWND main = launcher.MainWindow();
    ASSERT_NE(main, nullptr) << Log();
    HWND box = AskToCancel(launcher, main);
    ASSERT_NE(box, nullptr) << "no cancel question\n" << Log();
    EXPECT_EQ(BoxText(box), Text(keys::L10N_MSG_USER_CANCEL));
    EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(main, IDCANCEL))) << "disabled while the question is open";
    ASSERT_TRUE(Answer(launcher, box, 'Y'));
    EXPECT_EQ(launcher.Wait(), 0u) << Log();
    const std::string log = Log();
    EXPECT_TRUE(Logged(log, "Canceled by user.")) << log;
    EXPECT_FALSE(Logged(log, "Launching Skyvane ...")) << log;
    EXPECT_TRUE(ProgramFolderEmpty(Deploy()));
}

// The texts the window shows, each with the percentage shown with it, while a run goes on.
class StageWatch {
public:
    struct Sample {
        int percent;
        std::string stage;
    };
    StageWatch(HANDLE process, HWND main) : thread_([this, process, main] { Watch(process, main); }) {}
    ~StageWatch() { Stop(); }
    const std::vector<Sample>& Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return samples_;
    }

private:
    void Watch(HANDLE process, HWND main) {
        const ULONGLONG deadline = ::GetTickCount64() + kChildTimeoutMs;
        while (!stop_ && ::GetTickCount64() < deadline) {
            std::string first, stage, second;
            if (!SentText(main, IDC_PERCENT_TEXT, first) || !SentText(main, IDC_STAGE_TEXT, stage) ||
                !SentText(main, IDC_PERCENT_TEXT, second))
                break;  // the window has gone
            const int percent = ShownPercent(first);
            if (first == second &&
                (samples_.empty() || samples_.back().percent != percent || samples_.back().stage != stage))
                samples_.push_back({percent, stage});
            if (::WaitForSingleObject(process, 1) == WAIT_OBJECT_0) break;
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<Sample> samples_;
    std::thread thread_;
};

// A whole run: Esc and No let it go on; it installs the package, confirms the installation and starts
// the scanner with its ticket, in the program folder. The stage texts and the percentage follow the
// run, never backwards, each text with the percentage it belongs to.
TEST_F(Win32WindowE2e, AWholeRunShowsItsStagesInstallsAndStartsTheScannerWithItsTicket) {
    Publish("scanner-1.1.0.exe", "1.1.0");
    LauncherProcess launcher(Deploy());
    HWND main = launcher.MainWindow();
    ASSERT_NE(main, nullptr) << Log();
    StageWatch watch(launcher.Handle(), main);
    HWND box = AskToCancel(launcher, main);
    ASSERT_NE(box, nullptr) << "no cancel question\n" << Log();
    // (Where the worker waits for the answer depends on how far it came before the key: the window
    // suite holds a scripted flow at a known report.)
    ASSERT_TRUE(Answer(launcher, box, 'N'));
    EXPECT_EQ(launcher.Wait(), 0u) << Log();
    const std::vector<StageWatch::Sample>& samples = watch.Stop();

    // The percentage never moves backwards, and a text changes only at its own percentage: shown with
    // one of those, it is that one's; with another, it is one the run passed since the last sample.
    ASSERT_FALSE(samples.empty());
    std::vector<std::string> seen;
    int previous = 0;
    std::string previousStage = Text(keys::L10N_STAGE_STARTUP);  // the window opens with it
    for (const auto& [percent, stage] : samples) {
        SCOPED_TRACE(std::to_string(percent) + "% " + stage);
        ASSERT_GE(percent, previous) << "the display moved backwards";
        std::set<std::string> allowed{previousStage};
        for (const StageText& s : kStageTexts) {
            if (s.percent == percent) {
                allowed = {Text(s.key)};
                break;
            }
            if (s.percent >= previous && s.percent < percent) allowed.insert(Text(s.key));
        }
        EXPECT_EQ(allowed.count(stage), 1u);
        if (seen.empty() || seen.back() != stage) seen.push_back(stage);
        previous = percent;
        previousStage = stage;
    }
    std::string shown;
    for (const std::string& stage : seen) shown += "\n  " + stage;
    RecordProperty("stage_texts_seen", static_cast<int>(seen.size()));
    EXPECT_GE(seen.size(), 2u) << shown;

    const std::string log = Log();
    EXPECT_TRUE(Logged(log, "Package extracted successfully.")) << log;
    EXPECT_TRUE(Logged(log, "Confirm program integrity before launch...")) << log;
    EXPECT_TRUE(Logged(log, "Launching Skyvane ...")) << log;
    EXPECT_FALSE(Logged(log, "Canceled by user.")) << log;
    EXPECT_EQ(InstalledVersion(Deploy()), "1.1.0");

    // The scanner in the program folder read its ticket: once it has ended, its file holds the
    // origin the launcher logged.
    const fs::path scanner = Deploy() / "Skyvane" / "skyvane.bin";
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, L"skyvane.bin") != 0) continue;
        HANDLE running =
            ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!running) continue;
        wchar_t image[MAX_PATH] = {};
        DWORD size = MAX_PATH;
        if (::QueryFullProcessImageNameW(running, 0, image, &size)) {
            EXPECT_EQ(_wcsicmp(image, scanner.wstring().c_str()), 0) << Narrow(image);
        }
        EXPECT_EQ(::WaitForSingleObject(running, kChildTimeoutMs), WAIT_OBJECT_0)
            << "the scanner did not end";
        ::CloseHandle(running);
    }
    ::CloseHandle(snapshot);
    const fs::path originFile = Deploy() / "Skyvane" / "skyvane.origin";
    ASSERT_TRUE(fs::exists(originFile)) << log;
    const std::string origin = skvtest::ReadFile(originFile);
    ASSERT_EQ(origin.rfind("origin ", 0), 0u) << origin;
    ASSERT_EQ(origin.back(), '\n') << origin;
    EXPECT_TRUE(Logged(log, "TICKET:Origin " + origin.substr(7, origin.size() - 8))) << origin << log;
}

}  // namespace
