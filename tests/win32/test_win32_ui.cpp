// The progress window on the Windows backend, under Wine on an Xvfb display of its own
// (run-with-display.sh): a real dialog from template 129, real key presses and clicks (SendInput),
// the screen read pixel by pixel. The dialog runs on this thread; a driver thread plays the user and
// a scripted flow on the worker thread stands in for the launcher's steps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>

// The dialog's headers before windows.h: they name the same controls and styles as constants.
#include "Downloader/DownUI.h"
#include "Downloader/MainDlg.h"
#include "Downloader/SkvResources.h"
#include "Quenta.client.common/DLStringReader.h"
#include "Win32WindowSupport.h"
#include "platform/Text.h"
#include "platform/win32/WindowsApi.h"
#include "support/ScopedCurrentDirectory.h"
#include "support/ScreenPixels.h"
#include "support/ScriptedFlow.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace skvtest;
using namespace win32test;
using Quenta::client::DLStringReader;

namespace {

// ---- Message boxes: seen as they open, by a hook on the dialog's thread ----

class BoxWatch {
public:
    static BoxWatch& Get() {
        static BoxWatch watch;
        return watch;
    }
    // On the dialog's thread, before the dialog runs.
    void Install() {
        if (!hook_) hook_ = ::SetWindowsHookExW(WH_CBT, &BoxWatch::Hook, nullptr, ::GetCurrentThreadId());
    }
    // The next box that opened; null when none came in time.
    HWND Next() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !opened_.empty(); }))
            return nullptr;
        HWND box = opened_.front();
        opened_.pop_front();
        return box;
    }

private:
    static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam) {
        BoxWatch& self = Get();
        if (code == HCBT_ACTIVATE || code == HCBT_DESTROYWND) {
            HWND window = reinterpret_cast<HWND>(wParam);
            wchar_t name[64] = {}, title[64] = {};
            ::GetClassNameW(window, name, 64);
            ::GetWindowTextW(window, title, 64);
            std::lock_guard<std::mutex> guard(self.mutex_);
            if (code == HCBT_DESTROYWND) {
                self.seen_.erase(window);
            } else if (std::wstring(name) == L"#32770" && std::wstring(title) == kBoxCaption &&
                       self.seen_.insert(window).second) {
                self.opened_.push_back(window);
                self.changed_.notify_all();
            }
        }
        return ::CallNextHookEx(nullptr, code, wParam, lParam);
    }

    HHOOK hook_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<HWND> opened_;
    std::set<HWND> seen_;
};

// ---- Fixture: a deployment folder as the current directory, the dialog on this thread ----

class Win32Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CreateConfiguredLogger();
        BoxWatch::Get().Install();
    }
    void SetUp() override {
        CopyWindowFiles(dir_.path());
        ASSERT_TRUE(LoadBitmapFromFile(u"Skyvane_downloader.bmp", skin_));
        dialog_.SetFlow(flow_.AsFlow());
        dialog_.SetShutdownGrace(200);
    }

    // Runs the dialog on this thread while driver plays the user. The whole case is bounded: a lost
    // click or a box that never opens would otherwise hold the modal loop until CTest's time-out.
    // Past kCaseDeadline the case fails, what is on screen is closed (every box, then the dialog) and
    // the flow is ended; a driver still stuck kEndGrace later (inside a wait no one can end) ends the
    // test program with the same message.
    int Run(const std::function<void()>& driver) {
        struct Progress {
            std::mutex mutex;
            std::condition_variable changed;
            bool driverDone = false;
            bool dialogDone = false;
        } progress;
        auto mark = [&progress](bool Progress::*flag) {
            {
                std::lock_guard<std::mutex> guard(progress.mutex);
                progress.*flag = true;
            }
            progress.changed.notify_all();
        };
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::thread user([&] {
            driver();
            flow_.End(LR_SUCCESS);
            mark(&Progress::driverDone);
        });
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(progress.mutex);
            const auto done = [&] { return progress.driverDone && progress.dialogDone; };
            if (progress.changed.wait_for(lock, kCaseDeadline, done)) return;
            const std::string stuck = std::string(progress.dialogDone ? "" : "the dialog never ended") +
                                      (progress.dialogDone || progress.driverDone ? "" : " and ") +
                                      (progress.driverDone ? "" : "the driver never finished");
            lock.unlock();
            ADD_FAILURE() << name << ": " << stuck << " within " << kCaseDeadline.count()
                          << " s; the boxes and the dialog are closed for it";
            CloseWhatIsOnScreen();
            flow_.End(LR_CANCELLED);
            lock.lock();
            if (progress.changed.wait_for(lock, kEndGrace, done)) return;
            std::fprintf(stderr,
                         "[  FAILED  ] %s: %s within %s s, and still after closing it: ending the suite\n",
                         name.c_str(), stuck.c_str(), std::to_string(kCaseDeadline.count()).c_str());
            std::fflush(nullptr);
            ::TerminateProcess(::GetCurrentProcess(), 3);
        });
        int result = dialog_.DoModal();
        mark(&Progress::dialogDone);
        user.join();
        watchdog.join();
        return result;
    }
    // Closes the boxes (No or OK, whichever each has) and then the dialog (as its hidden OK would),
    // from any thread.
    static void CloseWhatIsOnScreen() {
        for (HWND box = nullptr; (box = ::FindWindowExW(nullptr, box, L"#32770", kBoxCaption)) != nullptr;) {
            ::PostMessageW(box, WM_COMMAND, IDNO, 0);
            ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        }
        if (HWND main = ::FindWindowW(nullptr, kMainTitle))
            ::PostMessageW(main, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
    static constexpr std::chrono::seconds kCaseDeadline{120};
    static constexpr std::chrono::seconds kEndGrace{30};
    template <typename F>
    auto OnUi(F fn) {
        decltype(fn()) value{};
        platform::ui::RunOnUiThread([&] { value = fn(); });
        return value;
    }
    // The dialog, once its modal loop runs (a call on its thread is answered from that loop).
    HWND MainWindow() {
        return OnUi([] { return ::FindWindowW(nullptr, kMainTitle); });
    }
    // The next message box, once its own loop runs and it is the active window.
    HWND Box() {
        HWND box = BoxWatch::Get().Next();
        if (box) {
            EXPECT_EQ(OnUi([] { return ::GetActiveWindow(); }), box) << "the box takes the keys";
        }
        return box;
    }
    // The box's message: its longest static text (the other static is the icon).
    std::string BoxText(HWND box) {
        return OnUi([&] {
            std::string longest;
            for (HWND child = ::GetWindow(box, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
                wchar_t name[32] = {};
                ::GetClassNameW(child, name, 32);
                std::string text = WindowText(child);
                if (_wcsicmp(name, L"Static") == 0 && text.size() > longest.size()) longest = text;
            }
            return longest;
        });
    }
    std::string ControlText(int id) {
        return platform::Utf16ToUtf8(OnUi([&] { return dialog_.WindowForTest()->ControlText(id); }));
    }
    std::string StageText(uint32_t key) {
        return platform::Utf16ToUtf8(*DLStringReader::GetInstance().GetString(key));
    }
    void Key(HWND window, const std::vector<WORD>& keys) {
        ASSERT_TRUE(OnUi([&] { return ::SetForegroundWindow(window) != FALSE; }));
        SendKeys(keys);
    }
    // Clicks a point of the dialog once it is the active window and has seen the mouse arrive. The
    // pointer first goes to the pixel beside the point: left where an earlier case put it, a move to
    // the same point makes no mouse message, and the drawn button then never takes the press. Both
    // moves stay inside the control: Wine warps the X pointer for each injected move and the dialog's
    // thread reads each warp back as a move of its own, late; one that leads out of the control (as
    // to the screen's corner) can come after the second move and take the press away from it.
    void ClickAt(HWND window, int x, int y) {
        ASSERT_TRUE(OnUi([&] { return ::SetForegroundWindow(window) != FALSE; }));
        MouseTo(x + 1, y);
        OnUi([] { return 0; });
        MouseTo(x, y);
        OnUi([] { return 0; });
        MouseButton(MOUSEEVENTF_LEFTDOWN);
        MouseButton(MOUSEEVENTF_LEFTUP);
    }
    RECT WindowRect(HWND window) {
        return OnUi([&] {
            RECT r{};
            ::GetWindowRect(window, &r);
            return r;
        });
    }

    TempDir dir_;
    ScopedCurrentDirectory cwd_{dir_.path()};
    Image skin_;
    ScriptedFlow flow_;
    CMainDlg dialog_;
};

TEST_F(Win32Window, StageTextsAndThePercentageFollowTheReports) {
    int result = Run([&] {
        ASSERT_NE(MainWindow(), nullptr);
        EXPECT_EQ(ControlText(IDC_STAGE_TEXT), StageText(7)) << "startup text at 0";
        EXPECT_EQ(ControlText(IDC_PERCENT_TEXT), "  0%");
        EXPECT_EQ(ControlText(IDCANCEL), "Cancel") << "the worker's text for the hidden button";
        struct Case {
            uint32_t stage;
            double fraction;
            uint32_t key;
            const char* percent;
        } cases[] = {{5, 0, 8, "  5%"},   {8, 0, 9, "  8%"},   {10, 0, 10, " 10%"}, {10, 0.5, 10, " 22%"},
                     {45, 0, 10, " 45%"}, {48, 0, 12, " 48%"}, {95, 0, 15, " 95%"}, {100, 0, 15, "100%"}};
        for (const Case& c : cases) {
            flow_.Sink(c.stage, c.fraction);
            EXPECT_EQ(ControlText(IDC_PERCENT_TEXT), c.percent) << c.stage;
            if (c.stage != 45) {  // 45 has no stage text: the previous one stays
                EXPECT_EQ(ControlText(IDC_STAGE_TEXT), StageText(c.key)) << c.stage;
            }
        }
        // Posted percentages never move the display backwards; 150 shows 100%.
        for (uintptr_t posted : {uintptr_t{3}, uintptr_t{150}}) {
            flow_.Do([&](CMainDlg& dialog, Downloader&) -> std::optional<uint32_t> {
                dialog.PostToWindow(WM_DL_PROGRESS, posted, 0);
                return std::nullopt;
            });
            EXPECT_EQ(ControlText(IDC_PERCENT_TEXT), "100%") << posted;
        }
        flow_.End(LR_SUCCESS);
    });
    EXPECT_EQ(result, 0);
}

TEST_F(Win32Window, TheSkinCutsTheCornersAndTheBarFillsToItsPercentage) {
    // The desktop before the dialog: its cut corners must show exactly this (a black root on Xvfb).
    const Shot desktop = Screenshot();
    int result = Run([&] {
        HWND main = MainWindow();
        ASSERT_NE(main, nullptr);
        RECT at = WindowRect(main);
        EXPECT_EQ(at.right - at.left, 460);
        EXPECT_EQ(at.bottom - at.top, 150);
        EXPECT_EQ(at.left, 1024 / 2 - 460 / 2) << "centred on the screen";
        EXPECT_EQ(at.top, 768 / 2 - 150 / 2);
        EXPECT_EQ(OnUi([&] { return ::GetWindowLongPtrW(main, GWL_STYLE) & WS_CAPTION; }), 0) << "no frame";
        // The window paints after it is shown: wait for the skin to show.
        Shot shot;
        for (int i = 0; i < 200; ++i) {
            OnUi([&] { return ::UpdateWindow(main); });
            shot = Screenshot();
            if (shot.At(at.left + 230, at.top + 20) == (skin_.At(230, 20) & 0xFFFFFF)) break;
        }
        ASSERT_GT(shot.width, 0);
        ASSERT_EQ(SkinMismatch(skin_, shot, desktop, at.left, at.top), "");

        struct Step {
            uint32_t stage;
            int percent;
        } steps[] = {{0, 0}, {STAGE_CHECK_TDW, 48}, {STAGE_LAUNCHED, 100}};
        std::set<int> frames;
        for (const auto& step : steps) {
            if (step.stage) flow_.Sink(step.stage);
            // A shot taken while the window repaints can mix two frames: look at a few.
            int matched = 0;
            for (int shotIndex = 0; shotIndex < 12 && matched < 3; ++shotIndex) {
                OnUi([&] { return ::UpdateWindow(main); });
                int frame = ShownFrame(Screenshot(), at.left, at.top, step.percent);
                if (frame < 0) continue;
                ++matched;
                frames.insert(frame);
            }
            EXPECT_EQ(matched, 3) << "the bar at " << step.percent << "% shows its 19 pictures exactly";
        }
        EXPECT_GT(frames.size(), 1u) << "the fill moves between shots";
        EXPECT_TRUE(ShowsButtonImage(shot, at.left, at.top, 205)) << "the drawn Cancel, normal";
        flow_.End(LR_SUCCESS);
    });
    EXPECT_EQ(result, 0);
}

// Pressing the background starts the system's move (it answers as a caption); the controls answer
// their own hit tests. The drag itself is the system's move loop, which Wine without a window
// manager runs on injected moves only part of the way, at varying lengths: it is not driven here.
TEST_F(Win32Window, TheBackgroundAnswersAsACaptionAndTheButtonAsItself) {
    int result = Run([&] {
        HWND main = MainWindow();
        RECT at = WindowRect(main);
        auto hitTest = [&](HWND window, int x, int y) {
            return OnUi([&] { return ::SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(x, y)); });
        };
        EXPECT_EQ(hitTest(main, at.left + 250, at.top + 30), HTCAPTION) << "the background";
        EXPECT_EQ(hitTest(main, at.left + 20, at.top + 140), HTCAPTION) << "the footer";
        HWND button = ::GetDlgItem(main, IDC_DRAWN_CANCEL);
        EXPECT_EQ(OnUi([&] {
                      return ::ChildWindowFromPointEx(main, POINT{346 + 45, 113 + 7}, CWP_SKIPINVISIBLE);
                  }),
                  button)
            << "a press on the drawn Cancel reaches the button";
        EXPECT_EQ(hitTest(button, at.left + 346 + 45, at.top + 113 + 7), HTCLIENT);
        flow_.End(LR_SUCCESS);
    });
    EXPECT_EQ(result, 0);
}

TEST_F(Win32Window, TheDrawnCancelShowsItsHoverAndPushedImages) {
    int result = Run([&] {
        HWND main = MainWindow();
        RECT at = WindowRect(main);
        auto waitFor = [&](int bitmap) {
            for (int i = 0; i < 200; ++i) {
                OnUi([&] { return ::UpdateWindow(::GetDlgItem(main, IDC_DRAWN_CANCEL)); });
                if (ShowsButtonImage(Screenshot(), at.left, at.top, bitmap)) return true;
            }
            return false;
        };
        ASSERT_TRUE(OnUi([&] { return ::SetForegroundWindow(main) != FALSE; }));
        MouseTo(at.left + 20, at.top + 140);
        EXPECT_TRUE(waitFor(205)) << "normal";
        MouseTo(at.left + 346 + 45, at.top + 113 + 7);
        EXPECT_TRUE(waitFor(204)) << "hover";
        MouseButton(MOUSEEVENTF_LEFTDOWN);
        EXPECT_TRUE(waitFor(206)) << "pushed";
        // Released away from the button: no command, back to normal.
        MouseTo(at.left + 20, at.top + 140);
        MouseButton(MOUSEEVENTF_LEFTUP);
        EXPECT_TRUE(waitFor(205)) << "normal again";
        flow_.End(LR_SUCCESS);
    });
    EXPECT_EQ(result, 0) << "a press released elsewhere is no click";
}

TEST_F(Win32Window, TheDrawnCancelEndsAtOnceWith1004WhileTheWorkerIsBusy) {
    std::shared_future<void> busy;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int result = Run([&] {
        HWND main = MainWindow();
        RECT at = WindowRect(main);
        busy = flow_.Push([&](CMainDlg&, Downloader& d) -> std::optional<uint32_t> {
            EXPECT_EQ(released.wait_for(std::chrono::seconds(180)), std::future_status::ready)
                << "the step was never released";
            flow_.lastSink = CallbackSink(STAGE_DOWNLOAD_PKG, 0.5, &d);
            return flow_.lastSink.load();
        });
        ClickAt(main, at.left + 346 + 45, at.top + 113 + 7);
    });
    EXPECT_EQ(result, IDC_DRAWN_CANCEL);
    EXPECT_TRUE(dialog_.WorkerStillRunning()) << "the dialog ended without waiting for the worker";
    release.set_value();
    ASSERT_TRUE(busy.valid());
    EXPECT_EQ(busy.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the worker never ended";
    EXPECT_EQ(flow_.lastSink.load(), LR_CANCELLED) << "the ended dialog tells the worker to stop";
}

// Esc asks; the answer (Alt+Y or Alt+N; a Yes/No box has no Esc) decides whether the held run goes on.
struct CancelCase {
    const char* name;
    WORD answer;
    bool cancels;
};

class Win32CancelQuestion : public Win32Window, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(Win32CancelQuestion, EscAsksAndTheAnswerDecides) {
    const CancelCase& c = GetParam();
    int result = Run([&] {
        HWND main = MainWindow();
        flow_.Sink(STAGE_CHECK_NETWORK);
        Key(main, {VK_ESCAPE});
        HWND box = Box();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(BoxText(box), StageText(2)) << "the cancel question";
        EXPECT_FALSE(OnUi([&] { return dialog_.WindowForTest()->ControlEnabled(IDCANCEL); }));
        EXPECT_EQ(OnUi([&] { return ::GetWindowLongPtrW(box, GWL_STYLE) & WS_VISIBLE; }), WS_VISIBLE);
        // The worker's next report posts its percentage and then waits for the answer.
        std::shared_future<void> report =
            flow_.Push([&](CMainDlg&, Downloader& d) -> std::optional<uint32_t> {
                flow_.lastSink = CallbackSink(STAGE_CHECK_PKG, 0, &d);
                return flow_.lastSink == LR_CANCELLED ? std::optional<uint32_t>(LR_CANCELLED) : std::nullopt;
            });
        EXPECT_EQ(report.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        Key(box, {VK_MENU, c.answer});
        ASSERT_EQ(report.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "the report never came back after the answer";
        EXPECT_EQ(flow_.lastSink.load(), c.cancels ? LR_CANCELLED : 0u);
        if (!c.cancels) {
            EXPECT_TRUE(OnUi([&] { return dialog_.WindowForTest()->ControlEnabled(IDCANCEL); }));
            flow_.Sink(STAGE_CHECK_TDW);
            EXPECT_EQ(ControlText(IDC_PERCENT_TEXT), " 48%");
            flow_.End(LR_SUCCESS);
        }
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dialog_.CancelFlag(), c.cancels);
}

INSTANTIATE_TEST_SUITE_P(Window, Win32CancelQuestion,
                         ::testing::Values(CancelCase{"Yes", 'Y', true}, CancelCase{"No", 'N', false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Result boxes: the text with its location, the button that closes it, the end value in full.
struct ResultCase {
    const char* name;
    uint32_t flowResult;
    uint32_t location;
    const char* suffix;
    WORD close;
    int endValue;
};

class Win32ResultBox : public Win32Window, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(Win32ResultBox, ShowsItsLocationAndEndsWithIt) {
    const ResultCase& c = GetParam();
    int result = Run([&] {
        MainWindow();
        flow_.Push([&](CMainDlg&, Downloader& d) -> std::optional<uint32_t> {
            d.errorLocation = c.location;
            d.errorValue = 0;
            return c.flowResult;
        });
        HWND box = Box();
        ASSERT_NE(box, nullptr);
        EXPECT_NE(BoxText(box).find(c.suffix), std::string::npos) << BoxText(box);
        EXPECT_TRUE(OnUi([] { return ::IsWindowVisible(::FindWindowW(nullptr, kMainTitle)) != FALSE; }))
            << "the dialog stays on screen while its box is open";
        Key(box, {c.close});
    });
    EXPECT_EQ(result, c.endValue);
}

INSTANTIATE_TEST_SUITE_P(Window, Win32ResultBox,
                         ::testing::Values(ResultCase{"NetworkError", LR_NETWORK_ERROR, 123,
                                                      "\n\n(E:0000000123:0)", VK_RETURN, 123},
                                           ResultCase{"UnknownResult", RUN_INVALID_PARAMETER, 0,
                                                      "(E:0012345678:0)", 'N', 12345678}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Win32Window, AMissingSkinKeepsTheCaptionedFrameLaidOutAt96Dpi) {
    fs::remove("Skyvane_downloader.bmp");
    int result = Run([&] {
        HWND main = MainWindow();
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(OnUi([&] { return ::GetWindowLongPtrW(main, GWL_STYLE) & WS_CAPTION; }), WS_CAPTION);
        EXPECT_EQ(OnUi([&] { return WindowText(main); }), "Skyvane Download");
        RECT client = OnUi([&] {
            RECT r{};
            ::GetClientRect(main, &r);
            return r;
        });
        EXPECT_NE(client.bottom, 150) << "not the skin's size";
        EXPECT_GT(client.right, 300) << "the template's dialog units at the 96-DPI font";
        EXPECT_FALSE(OnUi([&] {
            HRGN region = ::CreateRectRgn(0, 0, 0, 0);
            const int kind = ::GetWindowRgn(main, region);
            ::DeleteObject(region);
            return kind != ERROR;
        })) << "no window region";
        // The controls sit where the dialog puts them, in pixels.
        HWND bar = ::GetDlgItem(main, IDC_PROGRESS);
        RECT r = OnUi([&] {
            RECT rect{};
            ::GetWindowRect(bar, &rect);
            ::MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&rect), 2);
            return rect;
        });
        EXPECT_EQ(r.left, 121);
        EXPECT_EQ(r.top, 91);
        EXPECT_EQ(r.right - r.left, 315);
        EXPECT_EQ(r.bottom - r.top, 12);
        flow_.Sink(STAGE_CHECK_NETWORK);
        EXPECT_EQ(ControlText(IDC_PERCENT_TEXT), "  5%");
        flow_.End(LR_SUCCESS);
    });
    EXPECT_EQ(result, 0);
}

// ---- The program's resources ----

// Template 129 as built by windres matches the copy the layout code works from.
TEST(Win32Resources, TheDialogTemplateMatchesTheLayoutsCopy) {
    HMODULE module = ::GetModuleHandleW(nullptr);
    HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(IDD_MAINDLG), RT_DIALOG);
    ASSERT_NE(found, nullptr);
    const auto* data = static_cast<const uint8_t*>(::LockResource(::LoadResource(module, found)));
    const uint8_t* end = data + ::SizeofResource(module, found);
    auto word = [&](const uint8_t*& p) {
        uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
        p += 2;
        return v;
    };
    auto dword = [&](const uint8_t*& p) {
        uint32_t v =
            static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
        p += 4;
        return v;
    };
    auto text = [&](const uint8_t*& p) {  // a string, or an ordinal as "#n"
        std::u16string s;
        if (p[0] == 0xFF && p[1] == 0xFF) {
            p += 2;
            return u"#" + platform::Utf8ToUtf16(std::to_string(word(p)));
        }
        for (uint16_t c; (c = word(p)) != 0;) s += static_cast<char16_t>(c);
        return s;
    };
    const uint8_t* p = data;
    ASSERT_EQ(word(p), 1);
    ASSERT_EQ(word(p), 0xFFFF) << "an extended template (DIALOGEX)";
    p += 4;  // help id
    const uint32_t exStyle = dword(p), style = dword(p);
    const int count = word(p);
    const int x = static_cast<int16_t>(word(p)), y = static_cast<int16_t>(word(p));
    const int cx = word(p), cy = word(p);
    const std::u16string menu = text(p), windowClass = text(p), caption = text(p);
    const int points = word(p), weight = word(p);
    const bool italic = p[0] != 0;
    p += 2;  // italic, character set
    const std::u16string face = text(p);

    const DialogTemplate& expected = *FindDialogTemplate(IDD_MAINDLG);
    EXPECT_EQ(style, expected.style);
    EXPECT_EQ(exStyle, expected.exStyle);
    EXPECT_TRUE(menu.empty());
    EXPECT_TRUE(windowClass.empty());
    EXPECT_EQ(caption, expected.caption);
    EXPECT_EQ((std::vector<int>{x, y, cx, cy}),
              (std::vector<int>{expected.x, expected.y, expected.cx, expected.cy}));
    EXPECT_EQ(points, expected.pointSize);
    EXPECT_EQ(weight, expected.weight);
    EXPECT_EQ(italic, expected.italic);
    EXPECT_EQ(platform::Utf16ToUtf8(face), expected.face);
    ASSERT_EQ(count, static_cast<int>(expected.controls.size()));
    for (const DialogControlTemplate& control : expected.controls) {
        p = data + ((p - data + 3) & ~3);  // items are DWORD-aligned
        ASSERT_LT(p, end);
        p += 4;  // help id
        p += 4;  // extended style
        const uint32_t itemStyle = dword(p);
        const int ix = static_cast<int16_t>(word(p)), iy = static_cast<int16_t>(word(p));
        const int icx = word(p), icy = word(p);
        const int id = static_cast<int>(dword(p));
        const std::u16string itemClass = text(p), itemText = text(p);
        const uint16_t creationData = word(p);
        p += creationData;
        SCOPED_TRACE(id);
        EXPECT_EQ(id, control.id);
        EXPECT_EQ((std::vector<int>{ix, iy, icx, icy}),
                  (std::vector<int>{control.x, control.y, control.cx, control.cy}));
        EXPECT_EQ((itemStyle & WS_VISIBLE) != 0, control.visible);
        EXPECT_EQ(itemText, control.text);
        const bool drawn = control.kind == platform::ui::ControlKind::DrawnButton;
        if (drawn) {
            EXPECT_EQ(itemStyle & BS_TYPEMASK, static_cast<uint32_t>(BS_OWNERDRAW));
        }
        if (control.id == IDC_PROGRESS) {
            // Class names compare without regard to case (windres writes them in capitals).
            EXPECT_EQ(_wcsicmp(win32test::ToWide(itemClass).c_str(), L"msctls_progress32"), 0);
        }
    }
}

// The bitmap resources are the pictures the dialog draws (the embedded copies, less the file header).
TEST(Win32Resources, TheBitmapsAndTheIconAreThere) {
    HMODULE module = ::GetModuleHandleW(nullptr);
    for (int id : {133, 134, 201, 203, 204, 205, 206}) {
        SCOPED_TRACE(id);
        HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(id), RT_BITMAP);
        ASSERT_NE(found, nullptr);
        const auto* data = static_cast<const uint8_t*>(::LockResource(::LoadResource(module, found)));
        const SkvResource* embedded = nullptr;
        for (size_t i = 0; i < kSkvResourceCount; ++i)
            if (kSkvResources[i].kind == 'B' && kSkvResources[i].id == id) embedded = &kSkvResources[i];
        ASSERT_NE(embedded, nullptr);
        ASSERT_EQ(::SizeofResource(module, found), embedded->size - 14);
        EXPECT_EQ(std::memcmp(data, embedded->data + 14, embedded->size - 14), 0);
    }
    HICON icon = static_cast<HICON>(::LoadImageW(module, MAKEINTRESOURCEW(128), IMAGE_ICON, 32, 32, 0));
    EXPECT_NE(icon, nullptr) << "icon group 128";
    if (icon) ::DestroyIcon(icon);
}

TEST(Win32Resources, TheManifestDeclaresTheProcessDpiAware) {
    HMODULE module = ::GetModuleHandleW(nullptr);
    HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(found, nullptr);
    const char* data = static_cast<const char*>(::LockResource(::LoadResource(module, found)));
    const std::string manifest(data, ::SizeofResource(module, found));
    EXPECT_NE(
        manifest.find(
            "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>"),
        std::string::npos)
        << manifest;
    // Wine reports every process aware; Windows only one that declares it.
    EXPECT_TRUE(::IsProcessDPIAware());
}

// ---- Exit values: the dialog's end value is the process's whole 32-bit exit code ----

// Runs the dialog as the launcher does (RunProgressWindow) with a flow named by the parent.
TEST(DISABLED_Win32Child, RunTheDialog) {
    const std::wstring folder = win32test::ChildParameter(L"SKV_UI_FOLDER");
    const std::wstring flow = win32test::ChildParameter(L"SKV_UI_FLOW");
    ASSERT_FALSE(folder.empty());
    fs::current_path(fs::path(folder));
    CreateConfiguredLogger();
    static CMainDlg* dialog = new CMainDlg();  // the process ends under its worker, as the launcher's
    static std::promise<void> never;
    static std::shared_future<void> held = never.get_future().share();
    dialog->SetShutdownGrace(200);
    dialog->SetFlow([flow](CMainDlg&, Downloader&) -> uint32_t {
        if (flow == L"busy") held.wait();  // a step that never reports
        return RUN_INVALID_PARAMETER;
    });
    std::exit(RunProgressWindow(*dialog));
}

class Win32ExitValue : public ::testing::Test {
protected:
    void SetUp() override { CopyWindowFiles(dir_.path()); }
    // The launcher program itself, in the case's folder; invalid (and the case failed, naming the
    // program) when it could not be started.
    platform::UniqueFd StartLauncher() {
        const fs::path launcher = HostPath(SKV_BINARY_DIR "/bin/SKVLauncher.exe");
        std::wstring command = L"\"" + launcher.wstring() + L"\"";
        const std::wstring folder = dir_.path().wstring();
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                              &startup, &started)) {
            ADD_FAILURE() << launcher << " did not start: error " << ::GetLastError();
            return platform::UniqueFd();
        }
        ::CloseHandle(started.hThread);
        return platform::UniqueFd(platform::win32::FromHandle(started.hProcess));
    }
    TempDir dir_;
};

TEST_F(Win32ExitValue, AnUnknownResultEndsTheProcessWith12345678InFull) {
    platform::UniqueFd child = win32test::StartChild(
        L"RunTheDialog", {{L"SKV_UI_FOLDER", dir_.path().wstring()}, {L"SKV_UI_FLOW", L"unknown"}});
    ASSERT_TRUE(child.Valid());
    HWND box = WaitForWindow(platform::win32::ToHandle(child.Get()), L"#32770", kBoxCaption);
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(::SetForegroundWindow(box));
    SendKeys({VK_MENU, 'N'});
    EXPECT_EQ(win32test::WaitForChild(child), 12345678u);
}

TEST_F(Win32ExitValue, TheDrawnCancelEndsTheProcessWith1004InFullUnderItsBusyWorker) {
    platform::UniqueFd child = win32test::StartChild(
        L"RunTheDialog", {{L"SKV_UI_FOLDER", dir_.path().wstring()}, {L"SKV_UI_FLOW", L"busy"}});
    ASSERT_TRUE(child.Valid());
    HWND main = WaitForWindow(platform::win32::ToHandle(child.Get()), nullptr, kMainTitle);
    ASSERT_NE(main, nullptr);
    RECT at{};
    ::GetWindowRect(main, &at);
    ::SetForegroundWindow(main);
    MouseTo(at.left + 346 + 45, at.top + 113 + 7);
    MouseButton(MOUSEEVENTF_LEFTDOWN);
    MouseButton(MOUSEEVENTF_LEFTUP);
    EXPECT_EQ(win32test::WaitForChild(child), 1004u) << "not cut to 8 bits (236)";
}

// The launcher program itself (a windowed program): with its strings but no deployment the run fails,
// and the location its box shows is the process's whole exit code.
TEST_F(Win32ExitValue, TheLauncherEndsWithTheLocationItsBoxShowsInFull) {
    platform::UniqueFd process = StartLauncher();
    ASSERT_TRUE(process.Valid());
    HWND box = WaitForWindow(platform::win32::ToHandle(process.Get()), L"#32770", kBoxCaption);
    ASSERT_NE(box, nullptr);
    std::string text;
    for (HWND child = ::GetWindow(box, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
        if (WindowText(child).find("(E:") != std::string::npos) text = WindowText(child);
    const size_t at = text.find("(E:");
    ASSERT_NE(at, std::string::npos) << "no location in the box";
    const unsigned long location = std::strtoul(text.c_str() + at + 3, nullptr, 10);
    EXPECT_GT(location, 255u) << text;
    ASSERT_TRUE(::SetForegroundWindow(box));
    if (::GetDlgItem(box, IDNO))
        SendKeys({VK_MENU, 'N'});
    else
        SendKeys({VK_RETURN});
    EXPECT_EQ(win32test::WaitForChild(process), location) << text;
}

// The launcher program itself: without its strings it shows the built-in internal error and ends
// with 10 once the box is closed.
TEST_F(Win32ExitValue, TheLauncherWithoutStringsEndsWith10AfterTheBox) {
    fs::remove(dir_.path() / "dlstr.xml");
    platform::UniqueFd process = StartLauncher();
    ASSERT_TRUE(process.Valid());
    HWND box = WaitForWindow(platform::win32::ToHandle(process.Get()), L"#32770", kBoxCaption);
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(::SetForegroundWindow(box));
    SendKeys({VK_RETURN});
    EXPECT_EQ(win32test::WaitForChild(process), 10u);
}

}  // namespace
