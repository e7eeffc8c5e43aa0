// STUB(win32): Windows backend (2 of 3)
// WinHttpCheckPlatform is not wired in yet: the HTTP stack counts as unavailable.
#include "platform/HttpPlatform.h"

#include "platform/LastError.h"

namespace platform {

bool HttpPlatformSupported() {
    SetLastError(kErrCallNotImplemented);
    return false;
}

}  // namespace platform
