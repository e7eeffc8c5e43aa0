/*
 * Asks WinHTTP whether it can run on this Windows version.
 */
#include "platform/HttpPlatform.h"

#include "platform/win32/WinHttp.h"

namespace platform {

bool HttpPlatformSupported() {
    return ::WinHttpCheckPlatform() != FALSE;
}

}  // namespace platform
