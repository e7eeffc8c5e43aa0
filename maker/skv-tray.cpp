// skv-tray: the tray program's stand-in, deployed as "SkyvaneTray.exe". It listens for its window's
// messages on the Unix socket of the window class "SKYVANETRAY", title "SkyvaneTray", in the runtime
// folder, and ends on the stop request (WM_COPYDATA with dwData 2) after answering it. Each start
// appends "started PID ARGS..." to "tray-started.log" beside the program.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "platform/WindowMessage.h"

int main(int argc, char** argv) {
    bool ignoreStop = false;
    std::string arguments;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            std::printf(
                "Usage: SkyvaneTray.exe [--ignore-stop] [ARGS...]\n"
                "The tray program's stand-in: listens on its window socket in the runtime folder and ends\n"
                "on the stop request (--ignore-stop: answers it and stays). Each start appends\n"
                "\"started PID ARGS...\" to tray-started.log beside the program.\n");
            return 0;
        }
        if (arg == "--ignore-stop") ignoreStop = true;
        arguments += " " + arg;
    }
    signal(SIGPIPE, SIG_IGN);
    std::string self = platform::GetModuleFileName();
    std::string folder = self.substr(0, self.rfind('/'));
    std::ofstream(folder + "/tray-started.log", std::ios::app) << "started " << getpid() << arguments << "\n";

    const std::string path = platform::WindowSocketPath(u"SKYVANETRAY", u"SkyvaneTray");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "skv-tray: no runtime folder for the window socket\n");
        return 1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    platform::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    unlink(path.c_str());
    if (!listener || bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.Get(), 4) != 0) {
        std::perror("skv-tray: window socket");
        return 1;
    }
    std::printf("listening %s\n", path.c_str());
    std::fflush(stdout);
    for (;;) {
        platform::UniqueFd client(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        platform::CopyDataMessage message;
        bool stop = platform::ReadCopyData(client.Get(), message) &&
                    message.message == platform::kWmCopyData && message.dwData == 2;
        (void)platform::AnswerCopyData(client.Get(), stop ? 1 : 0);  // the sender may have given up waiting
        client.Reset();
        if (stop && !ignoreStop) break;
    }
    unlink(path.c_str());
    return 0;
}
