// The progress window's cost on the Windows backend (under Wine, on the display it is given): CPU
// time of the process while the bar animates, and the time from starting the dialog to its first
// painted frame on the screen. The same measurement as bench_window on Linux; window_wine_vs_linux.sh
// runs both. Prints one line: first_frame_ms=... cpu_percent_of_one_core=...
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "Downloader/Downloader.h"
#include "Downloader/MainDlg.h"
#include "platform/win32/WindowsApi.h"

namespace fs = std::filesystem;

namespace {

double CpuSeconds() {
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

// True once the screen shows the skin's header colour at the window's centre top.
bool HeaderPainted(HDC screen, uint32_t expected) {
    const COLORREF pixel = ::GetPixel(screen, 512, 309 + 20);
    const uint32_t rgb = (GetRValue(pixel) << 16) | (GetGValue(pixel) << 8) | GetBValue(pixel);
    return pixel != CLR_INVALID && rgb == expected;
}

}  // namespace

int main(int argc, char** argv) {
    const double animateSeconds = argc > 1 ? std::stod(argv[1]) : 3.0;
    if (argc > 2) fs::current_path(argv[2]);  // a folder with "dlstr.xml" and the skin
    Image skin;
    if (!LoadBitmapFromFile(u"Skyvane_downloader.bmp", skin)) {
        std::fprintf(stderr, "bench_window_win32: no Skyvane_downloader.bmp in the current folder\n");
        return 1;
    }
    const uint32_t header = skin.At(230, 20) & 0xFFFFFF;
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
    double firstFrameMs = 0, cpuPercent = 0;
    auto started = std::chrono::steady_clock::now();
    std::thread observer([&] {
        HDC screen = ::GetDC(nullptr);
        while (!HeaderPainted(screen, header)) std::this_thread::yield();
        ::ReleaseDC(nullptr, screen);
        firstFrameMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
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
    (void)dialog.DoModal();
    observer.join();
    std::printf("first_frame_ms=%.1f cpu_percent_of_one_core=%.1f\n", firstFrameMs, cpuPercent);
    return 0;
}
