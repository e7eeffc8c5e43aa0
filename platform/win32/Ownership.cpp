// STUB(win32): Windows backend (2 of 3)
// The strict-modes check needs the access lists of a path and every folder above it (who besides
// the administrators and SYSTEM may write); until it exists, the process counts as unprivileged, so
// nothing is refused on Windows. Nothing in this build loads or starts a file yet: every signature
// check fails closed.
#include "platform/Ownership.h"

#include "platform/LastError.h"

namespace platform {

bool RunningAsAdministrator() {
    return false;
}

bool OnlyAdministratorCanChange(const std::u16string&, std::string& problem) {
    problem = "who may change a file is not checked in this Windows build yet";
    SetLastError(kErrCallNotImplemented);
    return false;
}

}  // namespace platform
