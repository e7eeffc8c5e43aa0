// The progress window under Xvfb: real windows, real clicks and keys (xdotool), screenshots read
// pixel by pixel. The dialog runs on this process's main thread; a driver thread plays the user,
// and a scripted flow on the worker thread stands in for the launcher's steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "Downloader/Downloader.h"
#include "Downloader/MainDlg.h"
#include "Quenta.client.common/DLStringReader.h"
#include "platform/Text.h"
#include "support/LocalServers.h"
#include "support/ProcessRunner.h"
#include "support/ScopedCurrentDirectory.h"
#include "support/ScreenPixels.h"
#include "support/ScriptedFlow.h"
#include "support/TestDeployment.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

// Xlib last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success
#undef Always

extern char** environ;

namespace fs = std::filesystem;
using namespace skvtest;
using Quenta::client::DLStringReader;

namespace {

// ---- The display ----

// One Xvfb per test process on a display number it picks itself (-displayfd), black root.
class Xvfb {
public:
    // The first call starts the server and sets DISPLAY, so it has to come before anything opens
    // the display. Both window fixtures make that call in SetUpTestSuite.
    static Xvfb& Get() {
        static Xvfb server;
        return server;
    }
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    // Descriptor 1 after -displayfd makes Xvfb print the chosen number on its standard output,
    // where WaitForLine picks it up. -noreset keeps the server from resetting when its last client
    // disconnects, which happens between the short-lived xdotool calls. The black root of -br is
    // what the shape test expects behind the cut corners.
    Xvfb() {
        process_ = std::make_unique<BackgroundProcess>(
            "Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten",
                                             "tcp", "-br", "-noreset"});
        std::string line = process_->WaitForLine(
            [](const std::string& l) {
                // Other output lines are passed over; only a line made purely of digits is the
                // display number, so "99" becomes ":99".
                return !l.empty() && l.find_first_not_of("0123456789") == std::string::npos;
            },
            10000);
        // After the 10 second limit display_ stays empty, ok() returns false and the suite setup
        // reports the failure.
        if (line.empty()) return;
        display_ = ":" + line;
        // Overwrites a display inherited from the desktop, so that GTK in this process and the
        // child processes that inherit the environment use this server.
        setenv("DISPLAY", display_.c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus here
    }
    std::unique_ptr<BackgroundProcess> process_;
    std::string display_;
};

// Runs xdotool under a 10 second limit, because a --sync search would otherwise wait forever for a
// window that never comes. A search cut off this way has printed no id, and the caller sees an
// empty string.
std::string Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> all{"10", "xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    ProcessResult r = RunProcess("/usr/bin/timeout", all, ".");
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The first visible window whose name matches, waiting for it; empty when none came.
std::string FindWindow(const std::string& name) {
    std::string ids = Xdotool({"search", "--sync", "--onlyvisible", "--name", name});
    // xdotool prints one id per line, so "123\n456" gives "123". With a single id find returns
    // npos and the whole string is kept.
    return ids.substr(0, ids.find('\n'));
}

// The defaults remain when xdotool reports nothing: position -1,-1 and size 0 x 0.
struct Geometry {
    int x = -1, y = -1, width = 0, height = 0;
};

Geometry WindowGeometry(const std::string& id) {
    Geometry g;
    for (const std::string& line : SplitLines(Xdotool({"getwindowgeometry", "--shell", id}))) {
        // Cuts off the key and converts the rest: "WIDTH=460" without its first 6 characters is
        // 460. It may only be called once the prefix has matched, because stoi throws on text that
        // is no number.
        auto value = [&](const char* key) { return std::stoi(line.substr(std::strlen(key))); };
        if (line.rfind("X=", 0) == 0) g.x = value("X=");
        if (line.rfind("Y=", 0) == 0) g.y = value("Y=");
        if (line.rfind("WIDTH=", 0) == 0) g.width = value("WIDTH=");
        if (line.rfind("HEIGHT=", 0) == 0) g.height = value("HEIGHT=");
    }
    return g;
}

// Reads the root window over an X connection of its own, so a driver thread can call it without
// touching GTK, and it sees what is really on the screen, including the area around the window. If
// the display cannot be opened, the returned shot is left as constructed.
Shot Screenshot() {
    Shot shot;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return shot;
    ::Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    shot.width = attributes.width;
    shot.height = attributes.height;
    shot.pixels.resize(static_cast<size_t>(shot.width) * shot.height);
    // Rows can be padded, so each one is located through bytes_per_line and not through the width.
    // At 32 bits per pixel the values are read straight from memory; other formats take the slower
    // XGetPixel. The mask drops the unused top byte, so the result compares directly with image
    // pixels masked the same way.
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            shot.pixels[static_cast<size_t>(y) * shot.width + x] =
                image->bits_per_pixel == 32
                    ? reinterpret_cast<const uint32_t*>(image->data +
                                                        static_cast<size_t>(y) * image->bytes_per_line)[x] &
                          0xFFFFFF
                    : XGetPixel(image, x, y) & 0xFFFFFF;
    // Frees the pixel data along with the image, so the pixels must have been copied into the shot
    // by now.
    XDestroyImage(image);
    XCloseDisplay(display);
    return shot;
}

// ---- Fixture: a deployment folder as the current directory ----

class WindowDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Xvfb::Get().ok()) << "Xvfb did not start";
        CreateConfiguredLogger();  // before the capture, so the capture stays current
    }
    // dir_ is already the current directory at this point, so the relative names used here and by
    // the dialog resolve to these copies.
    void SetUp() override {
        fs::copy_file(SKV_SOURCE_DIR "/assets/dlstr.xml", dir_.path() / "dlstr.xml");
        fs::copy_file(SKV_SOURCE_DIR "/assets/Skyvane_downloader.bmp",
                      dir_.path() / "Skyvane_downloader.bmp");
        // skin_ is the reference that the shape test compares with the screen, pixel by pixel.
        ASSERT_TRUE(LoadBitmapFromFile(u"Skyvane_downloader.bmp", skin_));
        dialog_.SetFlow(flow_.AsFlow());
        dialog_.SetShutdownGrace(200);
    }

    // Runs the dialog here and the driver beside it; returns the dialog's end value. A driver that
    // stopped early (a failed assertion) still lets the flow end.
    int Run(const std::function<void()>& driver) {
        // DoModal blocks this thread until the dialog ends, so the driver must already be running;
        // its search for a window waits until one appears. A failed ASSERT returns only from the
        // driver itself, after which End still runs and releases DoModal. Where the driver has
        // ended the flow itself, this is a second End.
        std::thread user([&] {
            driver();
            flow_.End(LR_SUCCESS);
        });
        int result = dialog_.DoModal();
        // The driver uses locals of the test by reference, so it has to finish before Run returns.
        user.join();
        return result;
    }
    // Reads something of the window on its own thread.
    template <typename F>
    auto OnUi(F fn) {
        // fn needs a result type that can be default-constructed. The reference to value is valid
        // only because RunOnUiThread comes back after fn has run. For the same reason a call with
        // an empty fn, as in OnUi([] { return 0; }), serves as a wait until the UI thread has got
        // that far.
        decltype(fn()) value{};
        platform::ui::RunOnUiThread([&] { value = fn(); });
        return value;
    }
    // The window must exist already, which is why the drivers call MainWindow() or Box() first.
    std::string ControlText(int id) {
        return platform::Utf16ToUtf8(OnUi([&] { return dialog_.WindowForTest()->ControlText(id); }));
    }
    // The result of GetString is dereferenced without a check, so the key must be one the reader
    // knows.
    std::string StageText(uint32_t key) {
        return platform::Utf16ToUtf8(*DLStringReader::GetInstance().GetString(key));
    }
    // The text of the open message box, read from its widget.
    std::string BoxText() {
        // GTK may only be used from its own thread, hence OnUi around the whole search. No visible
        // box gives an empty string; with several, the last one in the list wins.
        return OnUi([] {
            std::string text;
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w; w = w->next)
                if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
                    // g_object_get hands out a copy of the text, which is freed here. The list is
                    // freed below without its windows, which still belong to GTK.
                    gchar* value = nullptr;
                    g_object_get(w->data, "text", &value, nullptr);
                    text = value ? value : "";
                    g_free(value);
                }
            g_list_free(windows);
            return text;
        });
    }
    std::string MainWindow() { return FindWindow("^Skyvane Download$"); }
    // Every message box is found under this one title, so the tests use BoxText to tell which box
    // is open.
    std::string Box() { return FindWindow("^Zorvik Labs Skyvane$"); }
    // The order matters: no window manager runs in this Xvfb to hand out the focus, so it is set
    // explicitly, then GTK must have noticed it, and only then is the key sent.
    void Key(const std::string& window, const std::string& key) {
        Xdotool({"windowfocus", "--sync", window});
        WaitUntilTakesKeys(window);
        Xdotool({"key", "--clearmodifiers", key});
    }
    // xdotool sees a window mapped and focused on the X server before GTK has handled the map and
    // the focus; a key that comes earlier can be lost (a mnemonic needs a viewable window). Waits
    // for GTK's own view of this process's window, by its signals.
    void WaitUntilTakesKeys(const std::string& window) {
        // Shared between the signal handlers on the UI thread and the future the driver waits on.
        // fired is touched only on the UI thread and so needs no lock.
        struct Watch {
            std::promise<void> ready;
            bool fired = false;
            // Mapped, viewable and focused must hold together, because the signals for them can
            // arrive in either order.
            static bool Ready(GtkWindow* w) {
                GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
                return gtk_widget_get_mapped(GTK_WIDGET(w)) && gdk && gdk_window_is_viewable(gdk) &&
                       gtk_window_has_toplevel_focus(w);
            }
            static void Check(GtkWindow* w, Watch* watch) {
                // Both signals and the direct call below end up here. Without fired, a second
                // set_value on the same promise would throw.
                if (watch->fired || !Ready(w)) return;
                watch->fired = true;
                watch->ready.set_value();
            }
        };
        auto* watch = new Watch;  // freed with the window's signal handlers, or here when unused
        std::future<void> ready = watch->ready.get_future();
        // xdotool prints ids in decimal. The window must have been found before: stoul throws on
        // an empty string.
        const unsigned long xid = std::stoul(window);
        bool watching = OnUi([&] {
            GtkWindow* target = nullptr;
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w; w = w->next) {
                // A toplevel that is not realized has no GdkWindow yet, so the pointer is tested
                // before its X id is compared.
                GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->data));
                if (gdk && GDK_IS_X11_WINDOW(gdk) && gdk_x11_window_get_xid(gdk) == xid)
                    target = GTK_WINDOW(w->data);
            }
            g_list_free(windows);
            // No handler has been connected in this case, so nothing else will free watch and the
            // caller deletes it.
            if (!target) return false;
            // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK
            // needs.
            auto check = +[](GtkWidget* w, gpointer, gpointer data) {
                Watch::Check(GTK_WINDOW(w), static_cast<Watch*>(data));
            };
            // Only this connection carries the function that deletes watch; the map-event
            // connection uses the same pointer without one, since a second would delete it twice.
            // Tying the lifetime to the window keeps watch valid even when a signal arrives after
            // the driver has stopped waiting.
            g_signal_connect_data(
                target, "notify::has-toplevel-focus", G_CALLBACK(check), watch,
                [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags(0));
            g_signal_connect(target, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) {
                                 Watch::Check(GTK_WINDOW(w), static_cast<Watch*>(data));
                                 // FALSE lets the event go on to the remaining handlers.
                                 return FALSE;
                             }),
                             watch);
            // The window may be ready already, and then no signal would follow. Checking after
            // connecting, in the same call on the UI thread, leaves no gap in which a change could
            // be missed.
            Watch::Check(target, watch);
            return true;
        });
        if (!watching) {
            delete watch;
            ADD_FAILURE() << "window " << window << " is not one of this process's windows";
            return;
        }
        EXPECT_EQ(ready.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "GTK never saw window " << window << " mapped and focused";
    }
    // Takes screen coordinates, so callers add the window's position. --sync makes the first call
    // wait until the pointer has moved, before the click is sent.
    void ClickAt(int x, int y) {
        Xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
        Xdotool({"click", "1"});
    }

    // The order of these members matters. dir_ exists before cwd_ enters it and is removed only
    // after cwd_ is gone; dialog_ comes last and is therefore destroyed before the flow_ it was
    // given.
    TempDir dir_;
    ScopedCurrentDirectory cwd_{dir_.path()};
    LogCapture log_;
    Image skin_;
    ScriptedFlow flow_;
    CMainDlg dialog_;
};

TEST_F(WindowDialog, StageTextsShowOnlyAtTheirExactPercentages) {
    int result = Run([&] {
        MainWindow();
        EXPECT_EQ(ControlText(IDC_STAGE_TEXT), StageText(7)) << "startup text at 0";
        EXPECT_EQ(ControlText(IDC_PERCENT_TEXT), "  0%");
        EXPECT_EQ(ControlText(IDCANCEL), "Cancel") << "the worker's text for the hidden button";
        // The rows must ascend, because the display does not go back. Stages 45 and 65 keep the
        // texts of 38 and 50 (keys 11 and 13), and the fraction 0.5 at stage 10 moves the number
        // to 22% while text 10 stays: the percentage changes with each report, the text only at
        // certain values.
        struct Case {
            uint32_t stage;
            double fraction;
            uint32_t key;
            const char* percent;
        } cases[] = {{5, 0, 8, "  5%"},   {8, 0, 9, "  8%"},   {10, 0, 10, " 10%"}, {10, 0.5, 10, " 22%"},
                     {38, 0, 11, " 38%"}, {45, 0, 11, " 45%"}, {48, 0, 12, " 48%"}, {50, 0, 13, " 50%"},
                     {65, 0, 13, " 65%"}, {95, 0, 15, " 95%"}, {100, 0, 15, "100%"}};
        for (const Case& c : cases) {
            flow_.Sink(c.stage, c.fraction);
            EXPECT_EQ(ControlText(IDC_STAGE_TEXT), StageText(c.key)) << c.stage;
            EXPECT_EQ(ControlText(IDC_PERCENT_TEXT), c.percent) << c.stage;
        }
        flow_.End(LR_SUCCESS);
    });
    EXPECT_EQ(result, 0);
}

TEST_F(WindowDialog, TheDisplayNeverMovesBackwards) {
    int result = Run([&] {
        MainWindow();
        // Each row builds on the one before: 3 after 5 still shows 5, and 150 is cut to 100. The
        // label and the bar are checked separately.
        struct Case {
            uintptr_t posted;
            const char* shown;
            int bar;
        } cases[] = {{0, "  0%", 0}, {5, "  5%", 5}, {3, "  5%", 5}, {8, "  8%", 8}, {150, "100%", 100}};
        for (const Case& c : cases) {
            // The message is posted straight to the window, past CallbackSink, so the window's own
            // handling is tested. Returning nullopt lets the scripted flow go on; returning a code
            // ends it with that code.
            flow_.Do([&](CMainDlg& dialog, Downloader&) -> std::optional<uint32_t> {
                dialog.PostToWindow(WM_DL_PROGRESS, c.posted, 0);
                return std::nullopt;
            });
            EXPECT_EQ(ControlText(IDC_PERCENT_TEXT), c.shown) << c.posted;
            EXPECT_EQ(OnUi([&] { return dialog_.ProgressBar().Pos(); }), c.bar) << c.posted;
        }
        flow_.End(LR_SUCCESS);
    });
    EXPECT_EQ(result, 0);
}

TEST_F(WindowDialog, TheShapeCutsTheCornersAndTheBarFillsToItsPercentage) {
    // The desktop before the dialog: its cut corners must show exactly this.
    const Shot desktop = Screenshot();
    int result = Run([&] {
        Geometry at = WindowGeometry(MainWindow());
        EXPECT_EQ(at.width, 460);
        EXPECT_EQ(at.height, 150);
        EXPECT_EQ(at.x, 1024 / 2 - 460 / 2) << "centred on the screen";
        EXPECT_EQ(at.y, 768 / 2 - 150 / 2);
        // The window paints after it is mapped: wait for the skin to show.
        Shot shot;
        for (int i = 0; i < 200; ++i) {
            shot = Screenshot();
            if (shot.At(at.x + 230, at.y + 20) == (skin_.At(230, 20) & 0xFFFFFF)) break;
        }
        ASSERT_GT(shot.width, 0);
        ASSERT_EQ(SkinMismatch(skin_, shot, desktop, at.x, at.y), "");

        struct Case {
            uint32_t stage;
            int percent;
        } steps[] = {{0, 0}, {STAGE_CHECK_TDW, 48}, {STAGE_LAUNCHED, 100}};
        std::set<int> frames;
        for (const auto& step : steps) {
            if (step.stage) flow_.Sink(step.stage);
            OnUi([] { return 0; });
            // A shot taken while the window repaints can mix two frames: look at a few.
            int matched = 0;
            for (int shotIndex = 0; shotIndex < 12 && matched < 3; ++shotIndex) {
                int frame = ShownFrame(Screenshot(), at.x, at.y, step.percent);
                if (frame < 0) continue;
                ++matched;
                frames.insert(frame);
            }
            EXPECT_EQ(matched, 3) << "the bar at " << step.percent << "% shows its 19 pictures exactly";
        }
        EXPECT_GT(frames.size(), 1u) << "the fill moves between shots";
        flow_.End(LR_SUCCESS);
    });
    EXPECT_EQ(result, 0);
}

TEST_F(WindowDialog, TheDrawnCancelEndsAtOnceWith1004WhileTheWorkerIsBusy) {
    // Declared outside the driver because the worker's step is still waiting on released after the
    // driver and the dialog have both finished.
    std::shared_future<void> busy;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int result = Run([&] {
        Geometry at = WindowGeometry(MainWindow());
        // The worker is inside a long step that does not report.
        busy = flow_.Push([&](CMainDlg&, Downloader& d) -> std::optional<uint32_t> {
            released.wait();
            // Reports as a real step would once it gets round to it. By then the dialog has ended,
            // and the answer must tell the worker to stop.
            flow_.lastSink = CallbackSink(STAGE_DOWNLOAD_PKG, 0.5, &d);
            return flow_.lastSink.load();
        });
        // The button starts at 346,113 in the window and shows 90 x 15 pixels, so +45,+7 is its
        // middle. With the window at 282,309 the click lands at 673,429.
        ClickAt(at.x + 346 + 45, at.y + 113 + 7);
    });
    EXPECT_EQ(result, IDC_DRAWN_CANCEL);
    // Has to be asked before release is set, since the worker can finish at any time after that.
    EXPECT_TRUE(dialog_.WorkerStillRunning()) << "the dialog ended without waiting for the worker";
    release.set_value();
    // Makes sure lastSink has been stored before it is read, and that the step is done with the
    // test's locals.
    busy.wait();
    EXPECT_EQ(flow_.lastSink.load(), LR_CANCELLED) << "the ended dialog tells the worker to stop";
    EXPECT_TRUE(log_.Has("The worker is still running; the process ends without waiting for it."));
}

TEST_F(WindowDialog, EscThenYesCancelsTheHeldRunWithoutAnotherBox) {
    int result = Run([&] {
        std::string main = MainWindow();
        flow_.Sink(STAGE_CHECK_NETWORK);
        Key(main, "Escape");
        std::string box = Box();
        ASSERT_FALSE(box.empty());
        EXPECT_EQ(BoxText(), StageText(2)) << "the cancel question";
        // Cancel is disabled while the question is open, so the button cannot start a second one.
        EXPECT_FALSE(OnUi([&] { return dialog_.WindowForTest()->ControlEnabled(IDCANCEL); }));
        // The worker's next report posts its percentage and then waits for the answer.
        std::shared_future<void> report =
            flow_.Push([&](CMainDlg&, Downloader& d) -> std::optional<uint32_t> {
                uint32_t answer = CallbackSink(STAGE_CHECK_PKG, 0, &d);
                return answer == LR_CANCELLED ? std::optional<uint32_t>(LR_CANCELLED) : std::nullopt;
            });
        // A wait of zero only looks at the state: the step must still be pending while nobody has
        // answered the question.
        EXPECT_EQ(report.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        Key(box, "alt+y");
        report.wait();
    });
    EXPECT_EQ(result, 0);
    // The end value 0 does not tell a cancelled run from a finished one, so the flag is checked as
    // well. No further key is sent after alt+y, so another box would have kept the dialog from
    // ending.
    EXPECT_TRUE(dialog_.CancelFlag());
}

// The key pressed in the cancel question: Alt+N answers No, Esc closes it without an answer.
class CancelQuestion : public WindowDialog, public ::testing::WithParamInterface<const char*> {};

TEST_P(CancelQuestion, NoOrNoAnswerLetsTheHeldRunGoOn) {
    int result = Run([&] {
        std::string main = MainWindow();
        flow_.Sink(STAGE_CHECK_NETWORK);
        Key(main, "Escape");
        std::string box = Box();
        ASSERT_FALSE(box.empty());
        std::shared_future<void> report =
            flow_.Push([&](CMainDlg&, Downloader& d) -> std::optional<uint32_t> {
                // The answer is stored and not returned, so the flow stays alive whatever the sink
                // says and the driver can go on to the next stage.
                flow_.lastSink = CallbackSink(STAGE_CHECK_PKG, 0, &d);
                return std::nullopt;
            });
        Key(box, GetParam());
        report.wait();
        EXPECT_EQ(flow_.lastSink.load(), 0u) << "the run goes on";
        // After the question closes without a Yes, Cancel must work again and later stages must
        // still reach the display.
        EXPECT_TRUE(OnUi([&] { return dialog_.WindowForTest()->ControlEnabled(IDCANCEL); }));
        flow_.Sink(STAGE_CHECK_TDW);
        EXPECT_EQ(ControlText(IDC_PERCENT_TEXT), " 48%");
        flow_.End(LR_SUCCESS);
    });
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(dialog_.CancelFlag());
}

INSTANTIATE_TEST_SUITE_P(Window, CancelQuestion, ::testing::Values("alt+n", "Escape"));

TEST_F(WindowDialog, ANetworkErrorShowsItsLocationAndEndsWithIt) {
    int result = Run([&] {
        MainWindow();
        // The step fails the way the network test does, leaving its place in errorLocation. The
        // box shows it padded to ten digits, 123 as 0000000123, followed by errorValue, and the
        // dialog's end value is the location and not LR_NETWORK_ERROR.
        flow_.Push([](CMainDlg&, Downloader& d) -> std::optional<uint32_t> {
            d.errorLocation = 123;
            d.errorValue = 0;
            return LR_NETWORK_ERROR;
        });
        std::string box = Box();
        ASSERT_FALSE(box.empty());
        std::string text = BoxText();
        EXPECT_EQ(text, "\n" + StageText(5) + "\n\n(E:0000000123:0)");
        Key(box, "Return");
    });
    EXPECT_EQ(result, 123);
}

TEST_F(WindowDialog, ExpiryOffersTheWebSiteAndOnlyYesOpensIt) {
    // A stand-in opener on the PATH writes its arguments into a FIFO the test reads.
    const fs::path bin = dir_.path() / "bin", record = dir_.path() / "opened";
    fs::create_directories(bin);
    // printf repeats its format for each argument, so one address gives "address|" and a second
    // argument would show as another "|" part.
    WriteFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + record.string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

    // Runs one complete dialog with its own flow. The step returns LR_EXPIRED and so ends the flow
    // itself, which is why no End follows the key press.
    auto expire = [&](CMainDlg& dialog, ScriptedFlow& flow, const char16_t* site, const char* key) {
        dialog.SetFlow(flow.AsFlow());
        flow.Push([=](CMainDlg&, Downloader& d) -> std::optional<uint32_t> {
            d.config.SkyvaneWebsiteURL = site;
            return LR_EXPIRED;
        });
        std::thread user([&] {
            std::string box = Box();
            ASSERT_FALSE(box.empty());
            EXPECT_EQ(BoxText(), StageText(4));
            Key(box, key);
        });
        int result = dialog.DoModal();
        user.join();
        return result;
    };
    {
        CMainDlg dialog;
        ScriptedFlow flow;
        // No is answered first on purpose: had it started an opener, that one would write its
        // address into the same FIFO and spoil the exact comparison below.
        EXPECT_EQ(expire(dialog, flow, u"https://no.example/", "alt+n"), 0);
    }
    {
        CMainDlg dialog;
        ScriptedFlow flow;
        EXPECT_EQ(expire(dialog, flow, u"https://yes.example/", "alt+y"), 0);
    }
    // Blocks until the opener writes; everything written until it closes.
    std::string opened = ReadFile(record);
    EXPECT_EQ(opened, "https://yes.example/|")
        << "one opener, for Yes only, with the address as its argument";
    EXPECT_FALSE(log_.Has("not opened")) << "an opener that started is no failure";

    // A Yes with no opener at all says so in the log instead of doing nothing silently. The test's
    // own key presses still need xdotool on the PATH.
    const fs::path noOpener = dir_.path() / "no-opener";
    fs::create_directories(noOpener);
    // Xdotool() starts timeout by its full path, but timeout looks up xdotool on the PATH, so this
    // link is all the folder needs.
    fs::create_symlink("/usr/bin/xdotool", noOpener / "xdotool");
    setenv("PATH", noOpener.c_str(), 1);
    {
        CMainDlg dialog;
        ScriptedFlow flow;
        EXPECT_EQ(expire(dialog, flow, u"https://none.example/", "alt+y"), 0);
    }
    // The environment belongs to the whole process, so the old PATH has to be back before the next
    // test.
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_TRUE(
        log_.Has("Web site https://none.example/ not opened: no xdg-open on the PATH (package xdg-utils)"));
}

TEST_F(WindowDialog, AnUnknownFlowResultIsAnInternalErrorAt12345678) {
    int result = Run([&] {
        MainWindow();
        // The dialog does not know this code as a flow result. It reports location 12345678,
        // padded to ten digits in the box, and returns the same number as its end value.
        flow_.End(RUN_INVALID_PARAMETER);
        std::string box = Box();
        ASSERT_FALSE(box.empty());
        EXPECT_NE(BoxText().find("(E:0012345678:0)"), std::string::npos);
        Key(box, "alt+n");
    });
    EXPECT_EQ(result, 12345678);
}

TEST_F(WindowDialog, WithoutStringsTheBuiltInInternalErrorEndsWith10AndNoRun) {
    // The relative name works because cwd_ has made dir_ the current directory. Run comes later,
    // so the dialog finds no strings when it starts.
    fs::remove("dlstr.xml");
    bool flowRan = false;
    // Replaces the scripted flow set in SetUp with one that only records that it was called. The
    // dialog must end without ever starting it.
    dialog_.SetFlow([&](CMainDlg&, Downloader&) {
        flowRan = true;
        return LR_SUCCESS;
    });
    int result = Run([&] {
        std::string box = Box();
        ASSERT_FALSE(box.empty());
        EXPECT_EQ(BoxText(), "\n" + StageText(6) + "\n\n(E:0000000010:0)");
        Key(box, "alt+y");  // Yes: no configuration was read, so there is no web site to open
    });
    EXPECT_EQ(result, 10);
    EXPECT_FALSE(flowRan);
    EXPECT_TRUE(log_.Has("No web site address configured; nothing opened."));
}

TEST_F(WindowDialog, AMissingOrBrokenSkinKeepsTheCaptionedFrame) {
    const fs::path skinPath = dir_.path() / "Skyvane_downloader.bmp";
    const std::string good = ReadFile(skinPath);
    // Three ways to have no usable skin: an empty entry means no file at all, the second is the
    // first half of the real bitmap, and the third has the right two first letters but nothing
    // usable after them.
    for (const std::string& skin : {std::string(), good.substr(0, good.size() / 2), std::string("BMxx")}) {
        fs::remove(skinPath);
        if (!skin.empty()) WriteFile(skinPath, skin);
        CMainDlg dialog;
        ScriptedFlow flow;
        dialog.SetFlow(flow.AsFlow());
        std::thread user([&] {
            Geometry at = WindowGeometry(FindWindow("^Skyvane Download$"));
            // 150 is the height the skin forces on the window; without it the height comes from
            // the dialog's own layout.
            EXPECT_NE(at.height, 150) << "not the skin's size";
            EXPECT_TRUE(OnUi([&] { return dialog.WindowForTest()->Captioned(); }));
            // The run must go on as usual without the skin, so progress is checked in the plain
            // window too.
            flow.Sink(STAGE_CHECK_NETWORK);
            EXPECT_EQ(platform::Utf16ToUtf8(
                          OnUi([&] { return dialog.WindowForTest()->ControlText(IDC_PERCENT_TEXT); })),
                      "  5%");
            flow.End(LR_SUCCESS);
        });
        EXPECT_EQ(dialog.DoModal(), 0);
        user.join();
    }
}

TEST_F(WindowDialog, At150PercentScalingTheLayoutKeepsItsPixels) {
    fs::remove(dir_.path() / "Skyvane_downloader.bmp");  // the template's own layout, no skin
    std::string error;
    // GTK has to be initialised before the settings are fetched, because the default settings
    // object belongs to a display.
    ASSERT_TRUE(platform::ui::Initialize(error)) << error;
    GtkSettings* settings = gtk_settings_get_default();
    gint originalDpi = 0;
    g_object_get(settings, "gtk-xft-dpi", &originalDpi, nullptr);
    // Shows a fresh dialog at the given resolution and returns the rectangles of three controls
    // and the client size. The setting is changed before the dialog is built, so the whole layout
    // is made under it.
    auto layoutAt = [&](gint dpi) {
        g_object_set(settings, "gtk-xft-dpi", dpi, nullptr);
        CMainDlg dialog;
        ScriptedFlow flow;
        dialog.SetFlow(flow.AsFlow());
        std::vector<int> rects;
        std::thread user([&] {
            FindWindow("^Skyvane Download$");
            rects = OnUi([&] {
                std::vector<int> v;
                platform::ui::Window* w = dialog.WindowForTest();
                for (int id : {IDCANCEL, IDC_STAGE_TEXT, IDC_PROGRESS}) {
                    Rect r = w->ControlRect(id);
                    v.insert(v.end(), {r.x, r.y, r.width, r.height});
                }
                Rect client = w->ClientRect();
                v.insert(v.end(), {client.width, client.height});
                return v;
            });
            flow.End(LR_SUCCESS);
        });
        EXPECT_EQ(dialog.DoModal(), 0);
        // rects is filled on the driver thread, so it may be read only after the join.
        user.join();
        return rects;
    };
    // gtk-xft-dpi counts in 1024ths of a dot per inch: 96 * 1024 is the normal 100%, and 144 *
    // 1024 is 144 / 96 = 1.5 times that.
    std::vector<int> at100 = layoutAt(96 * 1024), at150 = layoutAt(144 * 1024);
    // The settings object is shared by the whole process, so later tests need the old value back.
    g_object_set(settings, "gtk-xft-dpi", originalDpi, nullptr);
    // Three controls with 4 numbers each plus the client's width and height make 14, and index 12
    // is the client width. The size is asserted first, so that reading index 12 stays in range.
    ASSERT_EQ(at100.size(), 14u);
    EXPECT_EQ(at100, at150);
    EXPECT_GT(at100[12], 300) << "the client area comes from the template's dialog units";
}

TEST_F(WindowDialog, TheDrawnCancelShowsItsHoverAndPushedImages) {
    // Pixels of the button images away from the caption: the left end of the face.
    auto shows = [&](const Shot& shot, const Geometry& at, int bitmap) {
        return ShowsButtonImage(shot, at.x, at.y, bitmap);
    };
    // Polls because the button repaints some time after the pointer event. After 200 shots without
    // a match it gives up and returns false.
    auto waitFor = [&](const Geometry& at, int bitmap) {
        for (int i = 0; i < 200; ++i)
            if (shows(Screenshot(), at, bitmap)) return true;
        return false;
    };
    // The button is shown 90 x 15 of its 90 x 22 images: every visible pixel lies in those rows, the
    // rows below are the mask colour, and the face's bottom edge is in the last row shown.
    for (int bitmap : {203, 204, 205, 206}) {
        Image image;
        ASSERT_TRUE(LoadBitmapResource(bitmap, image));
        ASSERT_EQ(image.height, 22);
        for (int y = 15; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                ASSERT_EQ(image.At(x, y) & 0xFFFFFF, 0x00FF00u) << bitmap << " at " << x << "," << y;
        EXPECT_NE(image.At(45, 14) & 0xFFFFFF, 0x00FF00u) << bitmap << ": the bottom edge is drawn";
        EXPECT_NE(image.At(45, 14) & 0xFFFFFF, image.At(45, 12) & 0xFFFFFF)
            << bitmap << ": an edge, not the face";
    }
    auto bottomEdgeShown = [&](const Shot& shot, const Geometry& at) {
        Image image;
        if (!LoadBitmapResource(205, image)) return false;
        // Compares columns 10 to 16 in row 14, the last of the 15 rows shown, with the same pixels
        // of image 205.
        for (int x = 10; x < 17; ++x)
            if (shot.At(at.x + 346 + x, at.y + 113 + 14) != (image.At(x, 14) & 0xFFFFFF)) return false;
        return true;
    };
    int result = Run([&] {
        Geometry at = WindowGeometry(MainWindow());
        // Parks the pointer at 20,140 in the window, away from the button, so that a position left
        // by an earlier test cannot start this one in the hover state.
        Xdotool({"mousemove", "--sync", std::to_string(at.x + 20), std::to_string(at.y + 140)});
        EXPECT_TRUE(waitFor(at, 205)) << "normal";
        EXPECT_TRUE(bottomEdgeShown(Screenshot(), at)) << "the face's bottom edge is on screen";
        Xdotool({"mousemove", "--sync", std::to_string(at.x + 346 + 45), std::to_string(at.y + 113 + 7)});
        EXPECT_TRUE(waitFor(at, 204)) << "hover";
        // Press and release are sent separately, so the pushed image can be looked at while the
        // button is still held.
        Xdotool({"mousedown", "1"});
        EXPECT_TRUE(waitFor(at, 206)) << "pushed";
        // Released away from the button: no command, back to normal.
        Xdotool({"mousemove", "--sync", std::to_string(at.x + 20), std::to_string(at.y + 140)});
        Xdotool({"mouseup", "1"});
        EXPECT_TRUE(waitFor(at, 205)) << "normal again";
        flow_.End(LR_SUCCESS);
    });
    EXPECT_EQ(result, 0) << "a press released elsewhere is no click";
}

TEST_F(WindowDialog, DraggingTheBackgroundMovesTheWindow) {
    int result = Run([&] {
        std::string id = MainWindow();
        Geometry before = WindowGeometry(id);
        // Grabs the window at 250,30. The two moves go 50 left and 20 up each, both reckoned from
        // the original position, which adds up to the -100 and -40 expected below.
        Xdotool({"mousemove", "--sync", std::to_string(before.x + 250), std::to_string(before.y + 30)});
        Xdotool({"mousedown", "1"});
        Xdotool({"mousemove", "--sync", std::to_string(before.x + 200), std::to_string(before.y + 10)});
        Xdotool({"mousemove", "--sync", std::to_string(before.x + 150), std::to_string(before.y - 10)});
        Xdotool({"mouseup", "1"});
        // Lets the UI thread catch up with the pointer events before the new position is read.
        OnUi([] { return 0; });
        Geometry after = WindowGeometry(id);
        EXPECT_EQ(after.x, before.x - 100);
        EXPECT_EQ(after.y, before.y - 40);
        flow_.End(LR_SUCCESS);
    });
    EXPECT_EQ(result, 0);
}

// ---- The launcher program itself ----

struct LauncherRun {
    int status = -1;  // exit status (8 bits)
    std::string output;
};

// Starts the launcher in folder with extra environment; driver plays the user meanwhile.
LauncherRun RunLauncher(const fs::path& folder, const std::map<std::string, std::string>& env,
                        const std::function<void()>& driver = {}) {
    LauncherRun run;
    std::promise<ProcessResult> done;
    // RunProcess returns only when the launcher has ended, so it gets a thread of its own and the
    // driver can work meanwhile. If the driver gives up early, the join still waits for the
    // launcher to end.
    std::thread launcher(
        [&] { done.set_value(RunProcess((folder / "SKVLauncher").string(), {}, folder.string(), env)); });
    if (driver) driver();
    launcher.join();
    ProcessResult r = done.get_future().get();
    run.status = r.exitCode;
    run.output = r.output;
    return run;
}

TEST(LauncherWindow, WithoutADisplayWindowModeFailsWithAMessage) {
    TempDir deploy;
    fs::copy_file(BuiltProgram("SKVLauncher"), deploy.path() / "SKVLauncher");
    fs::create_directories(deploy.path() / "run");
    // The empty DISPLAY replaces the one that an earlier suite in this process may have set for
    // its Xvfb.
    LauncherRun run = RunLauncher(deploy.path(), {{"DISPLAY", ""},
                                                  {"SKYVANE_SYSTEM_ROOT", deploy.str()},
                                                  {"XDG_RUNTIME_DIR", (deploy.path() / "run").string()}});
    EXPECT_EQ(run.status, 255) << run.output;
    EXPECT_NE(run.output.find("SKVLauncher: cannot open the X11 display"), std::string::npos) << run.output;
}

// A deployment of the built launcher with its window files; the network reaches serverUrl.
class WindowDeployment : public LauncherDeployment {
public:
    explicit WindowDeployment(const std::string& serverUrl) {
        InstallWindowFiles();
        InstallTransferLibraries(false);
        TrustTestAuthority(false);
        // serverUrl goes into the XML as it is, so it must not contain characters that have a
        // meaning there.
        WriteConfig("<SkyvaneServerURL>" + serverUrl +
                    "</SkyvaneServerURL><PackageVersionFile>skyvane.ini.xml</PackageVersionFile>"
                    "<SkyvanePath>./Skyvane</SkyvanePath><BackupPath>./Backup</BackupPath><VID>e2e</VID>"
                    "<TDWLibraryPath>./tdw</TDWLibraryPath>");
        // The update library: the integrity confirmation initialises the component manager with it.
        InstallUpdateLibrary();
    }
};

// A TCP port on 127.0.0.1 that takes connections and never answers.
class SilentServer {
public:
    SilentServer() {
        // SOCK_CLOEXEC keeps the socket out of the launcher started later; an inherited copy would
        // stay open there after this object closes its own.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // The zeroed address leaves the port at 0, which makes the kernel choose a free one;
        // getsockname then reads back which it was.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no listening socket";
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        // client_ is still -1 when Accept was never called or failed.
        if (client_ >= 0) ::close(client_);
        ::close(fd_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Waits for the launcher's connection and keeps it open, unanswered.
    void Accept() { client_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1, client_ = -1, port_ = 0;
};

// The dialog runs in a child process here, so this fixture only makes sure that the display is
// there, and the tests can reach the window only through xdotool.
class LauncherWindowRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(Xvfb::Get().ok()) << "Xvfb did not start"; }
};

TEST_F(LauncherWindowRun, TheDrawnCancelEndsTheProcessWhileTheWorkerIsInsideATransfer) {
    SilentServer server;
    WindowDeployment deployment(server.Url());
    std::chrono::steady_clock::duration afterClick{};
    LauncherRun run = RunLauncher(deployment.deploy(), deployment.Environment(), [&] {
        std::string window = FindWindow("^Skyvane Download$");
        ASSERT_FALSE(window.empty());
        server.Accept();  // the network test's transfer has begun and waits for an answer
        Geometry at = WindowGeometry(window);
        Xdotool({"mousemove", "--sync", std::to_string(at.x + 346 + 45), std::to_string(at.y + 113 + 7)});
        // Taken after the pointer has arrived, so the move does not count towards the time from
        // click to closed window.
        auto clicked = std::chrono::steady_clock::now();
        Xdotool({"click", "1"});
        // The window goes at once, before the process ends.
        Xdotool({"search", "--sync", "--onlyvisible", "--name", "^Skyvane Download$", "behave", "%@", "unmap",
                 "exec", "true"});
        afterClick = std::chrono::steady_clock::now() - clicked;
    });
    // An exit status keeps the low 8 bits: 1004 - 3 * 256 = 236.
    EXPECT_EQ(run.status, 1004 & 0xFF) << "the end value 1004, as far as an exit status carries it\n"
                                       << run.output;
    // The process ends while its worker is still inside the transfer, so a memory error during
    // that teardown would show up in this output.
    EXPECT_EQ(run.output.find("AddressSanitizer"), std::string::npos) << run.output;
    std::string log = deployment.Log();
    EXPECT_NE(log.find("The worker is still running; the process ends without waiting for it."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Test connection successful."), std::string::npos) << "the transfer never finished";
}

TEST_F(LauncherWindowRun, WithoutStringsTheProcessEndsWith10AfterTheBox) {
    WindowDeployment deployment("http://127.0.0.1:9/");
    fs::remove(deployment.deploy() / "dlstr.xml");
    LauncherRun run = RunLauncher(deployment.deploy(), deployment.Environment(), [&] {
        std::string box = FindWindow("^Zorvik Labs Skyvane$");
        ASSERT_FALSE(box.empty());
        // The box belongs to another process, so Key() cannot be used: its wait looks for the
        // window among this process's own GTK windows.
        Xdotool({"windowfocus", "--sync", box});
        Xdotool({"key", "Return"});
    });
    EXPECT_EQ(run.status, 10) << run.output;
    std::string log = deployment.Log();
    // This message belongs to the Yes answer, so it also shows that Return pressed Yes in the box.
    EXPECT_NE(log.find("No web site address configured; nothing opened."), std::string::npos) << log;
    EXPECT_EQ(log.find("Meet SilentUpdate flow"), std::string::npos);
}

TEST_F(LauncherWindowRun, AWholeRunInstallsThePackageAndLaunchesTheScannerWithItsTicket) {
    LauncherDeployment deployment;
    const fs::path deploy = deployment.deploy();
    ASSERT_FALSE(deployment.DeployWithServer().empty());
    deployment.InstallWindowFiles();

    // The package: the signed scanner stand-in and its configuration.
    const fs::path content = deployment.top() / "content";
    fs::create_directories(content);
    fs::copy_file(BuiltProgram("skv-scanner"), content / "skyvane.bin");
    // Signing has to come before PublishPackage, so that the package contains the signed program.
    ASSERT_TRUE(TestPki::Sign((content / "skyvane.bin").string(), TestPki::Get().Maker()));
    ASSERT_TRUE(deployment.PublishPackage(content, "1.0.0"));
    // Setup helpers can record a failure without returning it, so this stops the test before a
    // launcher run that could only confuse the result.
    ASSERT_FALSE(HasFailure()) << "the deployment is incomplete";

    // There is no driver: the run has to finish by itself, without a box that waits for an answer.
    LauncherRun run = RunLauncher(deploy, deployment.Environment());
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string log = deployment.Log();
    EXPECT_EQ(log.find("Meet SilentUpdate flow"), std::string::npos);
    EXPECT_TRUE(Logged(log, "Package extracted successfully.")) << log;
    EXPECT_TRUE(Logged(log, "Launching Skyvane ...")) << log;
    // The scanner deciphered the ticket the launcher logged.
    const fs::path originFile = deploy / "Skyvane/skyvane.origin";
    // The scanner shares the launcher's output pipe, so it has ended (and written its file) when
    // the run's output is complete.
    EXPECT_NE(run.output.find("origin "), std::string::npos) << run.output;
    ASSERT_TRUE(fs::exists(originFile)) << log;
    std::string origin = ReadFile(originFile);
    ASSERT_EQ(origin.rfind("origin ", 0), 0u) << origin;
    // Drops the 7 characters of "origin " and the last character, the newline: for "origin ABC\n",
    // 11 long, substr(7, 3) is "ABC", and the log must contain "TICKET:Origin ABC".
    EXPECT_NE(log.find("TICKET:Origin " + origin.substr(7, origin.size() - 8)), std::string::npos)
        << origin << log;
}

}  // namespace
