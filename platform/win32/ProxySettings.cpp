// STUB(win32): Windows backend (2 of 3)
// The WinHTTP proxy functions are not wired in yet: no configuration is read, discovery fails.
#include "platform/ProxySettings.h"

#include "platform/LastError.h"

namespace platform {

namespace {
AutoProxyTuning g_tuning;
}

bool GetUserProxyConfig(UserProxyConfig& config) {
    config = {};
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool AutoProxySession::Open(const std::u16string&) {
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool AutoProxySession::GetProxyForUrl(const std::u16string&, const AutoProxyOptions&,
                                      AutoProxyAnswer& answer) {
    answer = {};
    SetLastError(kErrCallNotImplemented);
    return false;
}

AutoProxyTuning SetAutoProxyTuning(const AutoProxyTuning& tuning) {
    AutoProxyTuning previous = g_tuning;
    g_tuning = tuning;
    return previous;
}

}  // namespace platform
