// STUB(win32): Windows backend (2 of 3)
// The Task Scheduler query is not wired in yet: no task is ever found.
#include "platform/Autostart.h"

#include "platform/LastError.h"

namespace platform {

bool QueryAutostartProgram(const std::u16string&, std::u16string& path, std::u16string& arguments) {
    path.clear();
    arguments.clear();
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool SplitExecLine(const std::string&, std::vector<std::string>& argv) {
    argv.clear();
    SetLastError(kErrCallNotImplemented);
    return false;
}

std::string UnescapeDesktopString(const std::string&) {
    return {};
}

std::string JoinExecArguments(const std::vector<std::string>&) {
    return {};
}

}  // namespace platform
