// STUB(win32): Windows backend (2 of 3)
// The WinHTTP post is not wired in yet: no report is ever sent.
#include "platform/HttpsPost.h"

#include "platform/LastError.h"

namespace platform {

namespace {
HttpsPostTimeouts g_timeouts;
}

void SetHttpsPostTimeouts(const HttpsPostTimeouts& timeouts) {
    g_timeouts = timeouts;
}

HttpsPostTimeouts GetHttpsPostTimeouts() {
    return g_timeouts;
}

bool HttpsPost(const HttpsPostRequest&, uint32_t& status) {
    status = 0;
    SetLastError(kErrCallNotImplemented);
    return false;
}

}  // namespace platform
