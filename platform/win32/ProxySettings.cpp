// The user's proxy configuration (WinHttpGetIEProxyConfigForCurrentUser) and automatic discovery
// (WinHttpGetProxyForUrl: auto-detection through DHCP and DNS, or a configuration script). Discovery
// has no time limit of its own and a script may never end, so it runs under the tuning's deadline.
#include "platform/ProxySettings.h"

#include <mutex>

#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/win32/WinHttp.h"

namespace platform {
namespace {

std::mutex tuningLock;
AutoProxyTuning tuning;

AutoProxyTuning CurrentTuning() {
    std::lock_guard<std::mutex> guard(tuningLock);
    return tuning;
}

// Takes a string WinHTTP allocated: its text, and the memory goes back with GlobalFree.
std::u16string TakeString(LPWSTR text) {
    if (!text) return {};
    std::u16string taken = win32::FromWide(text);
    ::GlobalFree(text);
    return taken;
}

bool Discover(const std::u16string& userAgent, const std::u16string& url, const AutoProxyOptions& options,
              DWORD timeoutMs, AutoProxyAnswer& answer) {
    win32::WinHttpHandle session(::WinHttpOpen(win32::Wide(userAgent), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return false;
    // The script's download gets the session's time-outs; the deadline bounds the rest.
    const int wait = static_cast<int>(timeoutMs);
    ::WinHttpSetTimeouts(session.Get(), wait, wait, wait, wait);
    WINHTTP_AUTOPROXY_OPTIONS autoProxy{};
    if (options.autoDetect) {
        autoProxy.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        autoProxy.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!options.autoConfigUrl.empty()) {
        autoProxy.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        autoProxy.lpszAutoConfigUrl = win32::Wide(options.autoConfigUrl);
    }
    autoProxy.fAutoLogonIfChallenged = FALSE;
    WINHTTP_PROXY_INFO found{};
    if (!::WinHttpGetProxyForUrl(session.Get(), win32::Wide(url), &autoProxy, &found)) return false;
    answer.direct = found.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY;
    answer.proxy = TakeString(found.lpszProxy);
    answer.proxyBypass = TakeString(found.lpszProxyBypass);
    return true;
}

}  // namespace

bool GetUserProxyConfig(UserProxyConfig& config) {
    config = UserProxyConfig();
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG current{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&current)) return false;
    config.autoDetect = current.fAutoDetect != FALSE;
    config.autoConfigUrl = TakeString(current.lpszAutoConfigUrl);
    config.proxy = TakeString(current.lpszProxy);
    config.proxyBypass = TakeString(current.lpszProxyBypass);
    return true;
}

AutoProxyTuning SetAutoProxyTuning(const AutoProxyTuning& next) {
    std::lock_guard<std::mutex> guard(tuningLock);
    AutoProxyTuning previous = tuning;
    tuning = next;
    return previous;
}

// Every discovery opens its own session (it may outlive the caller past the deadline); this one
// only shows that WinHTTP can open one.
bool AutoProxySession::Open(const std::u16string& userAgent) {
    win32::WinHttpHandle session(::WinHttpOpen(win32::Wide(userAgent), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return false;
    discoverer_ = "winhttp.dll";
    userAgent_ = Utf16ToUtf8(userAgent);
    return true;
}

bool AutoProxySession::GetProxyForUrl(const std::u16string& url, const AutoProxyOptions& options,
                                      AutoProxyAnswer& answer) {
    answer = AutoProxyAnswer();
    if (discoverer_.empty()) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    const DWORD deadline = CurrentTuning().deadlineMs;
    return win32::CallWithDeadline<AutoProxyAnswer>(
        deadline,
        [agent = Utf8ToUtf16(userAgent_), url, options, deadline](AutoProxyAnswer& found) {
            return Discover(agent, url, options, deadline, found);
        },
        answer);
}

}  // namespace platform
