// The user's proxy configuration and automatic proxy discovery (the WinHTTP proxy functions).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// WinHTTP error numbers of discovery.
inline constexpr uint32_t kErrWinHttpTimeout = 12002;
inline constexpr uint32_t kErrWinHttpInternalError = 12004;
inline constexpr uint32_t kErrWinHttpBadAutoProxyScript = 12166;
inline constexpr uint32_t kErrWinHttpUnableToDownloadScript = 12167;
inline constexpr uint32_t kErrWinHttpAutodetectionFailed = 12180;

// The current user's proxy configuration, in the proxy-list and bypass-list formats.
struct UserProxyConfig {
    bool autoDetect = false;
    std::u16string autoConfigUrl;
    std::u16string proxy;
    std::u16string proxyBypass;
};

// False with the last error set when the configuration cannot be read (2: there is none).
bool GetUserProxyConfig(UserProxyConfig& config);

struct AutoProxyOptions {
    bool autoDetect = false;
    std::u16string autoConfigUrl;
};

struct AutoProxyAnswer {
    bool direct = false;  // the "no proxy" access type
    std::u16string proxy;
    std::u16string proxyBypass;
};

// One discovery session. Discovery ends within the deadline whatever the network does.
class AutoProxySession {
public:
    AutoProxySession() = default;
    ~AutoProxySession() = default;
    AutoProxySession(const AutoProxySession&) = delete;
    AutoProxySession& operator=(const AutoProxySession&) = delete;

    // False with the last error set when discovery is unavailable.
    bool Open(const std::u16string& userAgent);
    // False with the last error set (a WinHTTP number) when discovery failed or ran out of time.
    bool GetProxyForUrl(const std::u16string& url, const AutoProxyOptions& options, AutoProxyAnswer& answer);

private:
    std::string discoverer_;
    std::string userAgent_;
};

// How long one discovery may take, and where auto-detection looks for the script (Linux only: on
// Windows detection is WinHTTP's own). Tests shorten the one and point the other at a local server;
// returns the previous tuning.
struct AutoProxyTuning {
    uint32_t deadlineMs = 5000;
    std::u16string detectUrl = u"http://wpad/wpad.dat";
};
AutoProxyTuning SetAutoProxyTuning(const AutoProxyTuning& tuning);

}  // namespace platform
