// Process entry: joins the arguments into one command line, as Windows hands it to a GUI program.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Downloader/DownUI.h"
#include "common/LauncherTypes.h"
#include "common/Logger.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace {

constexpr const char* kUsage =
    "Usage: SKVLauncher [SilentUpdate]\n"
    "       SKVLauncher --help | --version\n"
    "\n"
    "Brings the Skyvane scanner's program package, scan components and cloud-query filter up to date\n"
    "from the maker's servers, then starts the scanner. Run it from its deployment folder, which holds\n"
    "\"DLConfig.xml\" (scrambled: see skv-scramble), \"libcurl.dll\" and \"curl-ca-bundle.crt\".\n"
    "\n"
    "  (no argument)   window mode: the progress window, then the scanner is started\n"
    "  SilentUpdate    silent mode: no window, nothing is started; the exit status is always 0 and\n"
    "                  one line on standard error says what the run did or where it failed\n"
    "\n"
    "The log is \"SKVLauncher.log\" in the folder above the deployment; its levels come from the\n"
    "hive's \"DebugLevel\" value ($SKYVANE_SYSTEM_ROOT/etc/skyvane/registry.reg).\n";

}  // namespace

int main(int argc, char** argv) {
    // A windowed program started from a console: --help, --version and the silent run's line still
    // reach that console.
    platform::ConnectMissingStandardStreams();
    // Every data file is found through the current folder and the log beside the program: a path whose
    // wide form names another folder would send them there.
    std::string problem;
    if (!platform::ProcessPathsAreRepresentable(problem)) {
        std::fprintf(stderr, "SKVLauncher: %s; it does not run from there\n", problem.c_str());
        return static_cast<int>(platform::GetLastError());
    }
    // Asked alone, these answer and start no run; anything else is the command line as it always was.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        if (std::strcmp(argv[1], "--help") == 0)
            std::fputs(kUsage, stdout);
        else
            std::printf("SKVLauncher %s\n", LAUNCHER_VERSION_TEXT);
        return 0;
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
