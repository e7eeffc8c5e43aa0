// Process entry: joins the arguments into one command line, as Windows hands it to a GUI program.
#include <cstdlib>

#include "Downloader/DownUI.h"
#include "common/Logger.h"
#include "platform/Text.h"

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    int code = LauncherMain(platform::Utf8ToUtf16(commandLine));
    ShutdownLogger();
    return code;
}
