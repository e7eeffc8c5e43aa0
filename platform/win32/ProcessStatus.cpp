// STUB(win32): Windows backend (2 of 3)
// The process-status library is not wired in yet: no process is listed, opened or ended.
#include "platform/ProcessStatus.h"

#include "platform/LastError.h"

namespace platform {

bool EnumProcesses(std::vector<uint32_t>& ids) {
    ids.clear();
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool ProcessHandle::Open(uint32_t, bool) {
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool ProcessHandle::ModuleBaseNames(std::vector<std::u16string>& names) const {
    names.clear();
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool ProcessHandle::ImagePath(std::u16string& path) const {
    path.clear();
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool ProcessHandle::Terminate() const {
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool ProcessHandle::WaitForExit(uint32_t) const {
    SetLastError(kErrCallNotImplemented);
    return false;
}

}  // namespace platform
