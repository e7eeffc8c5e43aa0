// STUB(win32): Windows backend (2 of 3)
// ShellExecuteExW "runas" is not wired in yet: nothing is started elevated.
#include "platform/Elevation.h"

#include "platform/LastError.h"

namespace platform {

bool StartElevated(const std::u16string&, const std::vector<std::u16string>&, uint32_t& processId) {
    processId = 0;
    SetLastError(kErrCallNotImplemented);
    return false;
}

}  // namespace platform
