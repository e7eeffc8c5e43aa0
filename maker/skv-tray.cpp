// skv-tray: the tray program's stand-in, deployed as "SkyvaneTray.exe". It owns the hidden window of
// class "SKYVANETRAY", title "SkyvaneTray" (on Linux the window's socket in the runtime folder) and
// ends on the stop request (WM_COPYDATA with dwData 2) after answering it with 1. Each start appends
// "started PID ARGS..." to "tray-started.log" beside the program.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/WindowHost.h"

int main(int argc, char** argv) {
    // A windowed program on Windows (a tray shows no console): its answers go where the starter asks.
    platform::ConnectMissingStandardStreams();
    bool ignoreStop = false;
    std::string arguments;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            std::printf(
                "Usage: SkyvaneTray.exe [--ignore-stop] [ARGS...]\n"
                "The tray program's stand-in: owns its window (on Linux a socket in the runtime folder),\n"
                "prints \"listening WHERE\" once it is there, and ends on the stop request (--ignore-stop:\n"
                "answers it and stays). Each start appends \"started PID ARGS...\" to tray-started.log\n"
                "beside the program.\n");
            return 0;
        }
        if (arg == "--ignore-stop") ignoreStop = true;
        arguments += " " + arg;
    }
    const std::string self = platform::GetModuleFileName();
    const std::string folder = self.substr(0, self.rfind(platform::kPathSeparatorNarrow));
    std::ofstream(std::filesystem::path(
                      platform::Utf8ToUtf16(folder + platform::kPathSeparatorNarrow + "tray-started.log")),
                  std::ios::app | std::ios::binary)
        << "started " << platform::GetCurrentProcessId() << arguments << "\n";

    const bool served = platform::ServeWindow(
        u"SKYVANETRAY", u"SkyvaneTray",
        [](const std::string& where) {
            std::printf("listening %s\n", where.c_str());
            std::fflush(stdout);
        },
        [ignoreStop](const platform::CopyDataMessage& message) {
            const bool stop = message.message == platform::kWmCopyData && message.dwData == 2;
            return platform::WindowAnswer{stop ? 1u : 0u, stop && !ignoreStop};
        });
    if (!served) {
        std::fprintf(stderr, "skv-tray: cannot make the window (error %u)\n", platform::GetLastError());
        return 1;
    }
    return 0;
}
