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

// The three sources, asked in this order. Each returns true when it decided; useProxy is then 1
// when info is to be used and 0 for a direct connection.
bool GetRepositoryProxy(const char16_t* url, ProxyInfo& info, uint32_t& useProxy);
bool GetStaticProxy(const char16_t* url, ProxyInfo& info, uint32_t& useProxy);
// Needs an address: without one it does not decide.
bool GetAutoProxy(const char16_t* url, ProxyInfo& info, uint32_t& useProxy);

// Picks the entry of a proxy list ("host:port" or "scheme=host:port;...") for url (may be null) and
// splits it. False only for an empty list.
bool ParseProxyList(const std::u16string& list, const char16_t* url, std::u16string& host, uint32_t& port);

// Whether url matches an entry of a bypass list (wildcard patterns over "scheme://host[:port]",
// or "<local>").
bool IsBypassed(const std::u16string& bypassList, const std::u16string& url);

// The proxy settings that the scanner stored in "kv.repos". User and password are set only as a pair.
bool ReadRepositoryProxySettings(std::u16string& serverList, std::u16string& bypassList, std::u16string& user,
                                 std::u16string& password);
