// Which proxy, if any, to use for an address: the scanner's repository, the user's static settings,
// then automatic discovery.
#pragma once

#include <cstdint>
#include <string>

struct ProxyInfo {
    std::u16string host;
    uint32_t port = 0;  // 0 when the proxy entry names no port
    std::u16string user;
    std::u16string password;
};

// True when a proxy is to be used for url (info filled); false for a direct connection.
// url may be null: no bypass test, the "http" entry is chosen.
bool GetProxy(const char16_t* url, ProxyInfo& info);
