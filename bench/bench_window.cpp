// The progress window's cost under Xvfb: CPU time of the process while the bar animates (the 5 ms
// timer repaints the bar), and the time from starting the dialog to its first painted frame on the
// screen. Run: build/bin/bench_window (starts its own Xvfb; needs Xvfb on the PATH).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "Downloader/Downloader.h"
#include "Downloader/MainDlg.h"

namespace fs = std::filesystem;

namespace {

pid_t g_xvfb = -1;

bool StartXvfb() {
    int pipeFd[2];
    if (::pipe(pipeFd) != 0) return false;
    g_xvfb = ::fork();
    if (g_xvfb == 0) {
        ::dup2(pipeFd[1], 1);
        ::execlp("Xvfb", "Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-br",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    char number[16] = {};
    ssize_t n = ::read(pipeFd[0], number, sizeof number - 1);
    ::close(pipeFd[0]);
    if (n <= 0) return false;
    std::string display = ":" + std::string(number, static_cast<size_t>(n));
    while (!display.empty() && display.back() == '\n') display.pop_back();
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    return true;
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// True once the screen shows the skin's header colour at the window's centre top.
bool HeaderPainted(Display* display, uint32_t expected) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), 512, 309 + 20, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    bool painted = (XGetPixel(image, 0, 0) & 0xFFFFFF) == expected;
    XDestroyImage(image);
    return painted;
}

// One dialog: waits for its first frame, then measures CPU while the bar animates at 50 %.
void RunDialog(double& firstFrameMs, double& cpuPercent, double animateSeconds) {
    CMainDlg dialog;
    std::mutex mutex;
    std::condition_variable changed;
    bool finish = false;
    dialog.SetFlow([&](CMainDlg& d, Downloader& downloader) -> uint32_t {
        downloader.dialog = &d;
        (void)CallbackSink(STAGE_DOWNLOAD_TDW, 0, &downloader);  // the answer does not matter here
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return finish; });
        return LR_SUCCESS;
    });
    Image skin;
    if (!LoadBitmapFromFile(u"Skyvane_downloader.bmp", skin)) return;
    const uint32_t header = skin.At(230, 20) & 0xFFFFFF;
    auto started = std::chrono::steady_clock::now();
    std::thread observer([&] {
        Display* display = XOpenDisplay(nullptr);
        while (!HeaderPainted(display, header)) std::this_thread::yield();
        firstFrameMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        XCloseDisplay(display);
        const double cpuBefore = CpuSeconds();
        auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(animateSeconds));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        cpuPercent = 100.0 * (CpuSeconds() - cpuBefore) / wall;
        {
            std::lock_guard<std::mutex> guard(mutex);
            finish = true;
        }
        changed.notify_all();
    });
    (void)dialog.DoModal();  // ends with the flow's success
    observer.join();
}

void BM_WindowAnimation(benchmark::State& state) {
    double firstFrame = 0, cpu = 0;
    for (auto _ : state) RunDialog(firstFrame, cpu, 3.0);
    state.counters["first_frame_ms"] = firstFrame;
    state.counters["cpu_percent_of_one_core"] = cpu;
}
BENCHMARK(BM_WindowAnimation)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!StartXvfb()) {
        std::fprintf(stderr, "bench_window: Xvfb did not start\n");
        return 1;
    }
    // The dialog reads its texts and skin from the current directory.
    fs::path folder = fs::temp_directory_path() / ("skv-bench-window-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::copy_file(SKV_SOURCE_DIR "/assets/dlstr.xml", folder / "dlstr.xml",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(SKV_SOURCE_DIR "/assets/Skyvane_downloader.bmp", folder / "Skyvane_downloader.bmp",
                  fs::copy_options::overwrite_existing);
    fs::current_path(folder);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    fs::current_path("/");
    fs::remove_all(folder);
    ::kill(g_xvfb, SIGTERM);
    ::waitpid(g_xvfb, nullptr, 0);
    return 0;
}
