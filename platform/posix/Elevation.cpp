#include "platform/Elevation.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/AtomicFile.h"
#include "platform/ChildProcess.h"
#include "platform/LastError.h"
#include "platform/Ownership.h"
#include "platform/Sleep.h"
#include "platform/SystemPaths.h"
#include "platform/Text.h"

namespace platform {

namespace {

// pkexec's exit codes for a dismissed dialog and for a refusal.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;
constexpr uint32_t kAnswerDeadlineMs = 5 * 60 * 1000;
constexpr uint32_t kPollMs = 50;
constexpr size_t kCommandLineCap = 1 << 20;

bool Fail(uint32_t error) {
    SetLastError(error);
    return false;
}

// Only root may replace the program: a regular file that no one else can change, nor any folder
// above it.
bool OnlyRootCanReplace(const std::string& path) {
    struct stat info {};
    if (path.empty() || path.front() != '/') return false;  // pkexec is given the path as it is
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::string problem;
    return OnlyAdministratorCanChange(Utf8ToUtf16(path), problem);
}

// The first argument of the process's command line: pkexec's own until it has started the program.
std::string FirstArgument(uint32_t pid) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline", kCommandLineCap, bytes)) return {};
    std::string text(bytes.begin(), bytes.end());
    return text.substr(0, text.find('\0'));
}

}  // namespace

bool StartElevated(const std::u16string& path, const std::vector<std::u16string>& parameters,
                   uint32_t& processId) {
    const std::string pkexec = SystemRoot() + "/usr/bin/pkexec";
    if (::access(pkexec.c_str(), X_OK) != 0) return Fail(kErrFileNotFound);
    const std::string program = Utf16ToUtf8(path);
    if (!OnlyRootCanReplace(program)) return Fail(kErrAccessDenied);

    ProcessStart start;
    start.program = pkexec;
    start.arguments = {pkexec, program};
    for (const auto& parameter : parameters) start.arguments.push_back(Utf16ToUtf8(parameter));
    start.deadlineMs = kAnswerDeadlineMs;
    ChildProcess child;
    if (!child.Start(start)) return false;
    const uint32_t pid = child.Id();
    while (true) {
        bool ended = false;
        int exitCode = 0;
        // False: no answer by the deadline (the child is killed and reaped) or a failure.
        if (!child.Poll(ended, exitCode)) return false;
        if (ended) {
            if (exitCode == kPkexecDismissed) return Fail(kErrCancelled);
            if (exitCode == kPkexecNotAuthorized) return Fail(kErrAccessDenied);
            break;  // the program ran and has ended already
        }
        if (FirstArgument(pid) == program) {
            (void)child.Detach();  // the elevated program outlives the launcher; its id is kept above
            break;
        }
        Sleep(kPollMs);
    }
    processId = pid;
    SetLastError(kErrSuccess);
    return true;
}

}  // namespace platform
