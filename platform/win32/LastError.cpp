#include "platform/LastError.h"

#include "platform/win32/WindowsApi.h"

namespace platform {

// The system keeps the thread's last error; every Windows call of this backend sets it itself.
uint32_t GetLastError() {
    return ::GetLastError();
}

void SetLastError(uint32_t error) {
    ::SetLastError(error);
}

}  // namespace platform
