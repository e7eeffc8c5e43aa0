// Process entry: joins the arguments into one command line, as Windows hands it to a GUI program.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Downloader/DownUI.h"
#include "common/Logger.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Text.h"

int main(int argc, char** argv) {
    // Every data file is found through the current folder and the log beside the program: a path whose
    // wide form names another folder would send them there.
    std::string problem;
    if (!platform::ProcessPathsAreRepresentable(problem)) {
        std::fprintf(stderr, "SKVLauncher: %s; it does not run from there\n", problem.c_str());
        return static_cast<int>(platform::GetLastError());
    }
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    int code = LauncherMain(platform::Utf8ToUtf16(commandLine));
    ShutdownLogger();
    return code;
}
