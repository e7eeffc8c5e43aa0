/*
 * Keeps one last-error value per thread, starting at zero, so threads cannot overwrite each
 * other's.
 */
#include "platform/LastError.h"

namespace platform {
namespace {
thread_local uint32_t t_lastError = 0;
}

uint32_t GetLastError() {
    return t_lastError;
}
void SetLastError(uint32_t error) {
    t_lastError = error;
}

}  // namespace platform
