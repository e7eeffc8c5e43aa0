#include "common/GetProxy.h"

#include <string_view>

#include "common/DecimalValue.h"
#include "common/KeyValueRepository.h"
#include "common/Logger.h"
#include "platform/LastError.h"
#include "platform/ProxySettings.h"

namespace {

constexpr char16_t kRepositoryName[] = u"kv.repos";
constexpr char16_t kUserAgent[] = u"Zorvik Labs Skyvane 7.0 Launcher";
constexpr std::u16string_view kSchemeMark = u"://";

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// "*" any run (also none), "?" exactly one character, everything else itself, case significant.
// Backtracks only to the last star, so the cost stays linear in each argument's product.
bool WildcardMatch(std::u16string_view text, std::u16string_view pattern) {
    size_t t = 0, p = 0;
    size_t starP = std::u16string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (starP != std::u16string_view::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

// "[scheme://][user@]rest" as "rest": user information goes unread (it ends at the last "@").
std::u16string_view WithoutSchemeAndUserInfo(std::u16string_view text) {
    if (size_t mark = text.find(kSchemeMark); mark != std::u16string_view::npos)
        text.remove_prefix(mark + kSchemeMark.size());
    if (size_t at = text.rfind(u'@'); at != std::u16string_view::npos) text.remove_prefix(at + 1);
    return text;
}

// The host of "scheme://[user@]host[:port]": what "<local>" looks at.
std::u16string_view SubjectHost(std::u16string_view subject) {
    subject = WithoutSchemeAndUserInfo(subject);
    if (StartsWith(subject, u"[")) return subject.substr(0, subject.find(u']'));
    return subject.substr(0, subject.find(u':'));
}

// Credentials written into an address or a proxy list ("scheme://user:secret@host") never reach
// the log. Everything from where user information can start (after the first "://", or in a list
// after the first "=") to the last "@" is replaced: a secret may hold "/", ";" or "@" itself, and
// hiding a little more than the credentials is the safe error.
std::u16string MaskUserInfo(std::u16string_view text, bool list) {
    size_t at = text.rfind(u'@');
    if (at == std::u16string_view::npos) return std::u16string(text);
    size_t start = 0;
    size_t mark = text.find(kSchemeMark);
    size_t equals = list ? text.find(u'=') : std::u16string_view::npos;
    if (mark != std::u16string_view::npos && mark < at) {
        start = mark + kSchemeMark.size();
    } else if (equals != std::u16string_view::npos && equals < at) {
        start = equals + 1;
    }
    return std::u16string(text.substr(0, start)) + u"***" + std::u16string(text.substr(at));
}

std::u16string AddressForLog(std::u16string_view url) {
    return MaskUserInfo(url, false);
}

std::u16string ListForLog(std::u16string_view list) {
    return MaskUserInfo(list, true);
}

}  // namespace

bool ParseProxyList(const std::u16string& list, const char16_t* url, std::u16string& host, uint32_t& port) {
    if (list.empty()) return false;
    std::u16string_view address = url ? std::u16string_view(url) : std::u16string_view();
    std::u16string_view wanted = u"http=";
    if (StartsWith(address, u"https://")) {
        wanted = u"https=";
    } else if (StartsWith(address, u"ftp://")) {
        wanted = u"ftp=";
    }

    size_t start;
    if (size_t at = list.find(wanted); at != std::u16string::npos) {
        start = at + wanted.size();
    } else if (size_t socks = list.find(u"socks="); socks != std::u16string::npos) {
        start = socks + 6;
    } else if (size_t equals = list.find(u'='); equals != std::u16string::npos) {
        start = equals + 1;
    } else {
        start = 0;
    }
    size_t end = list.find(u';', start);
    // A ";" inside user information does not end the entry: an "@" before the next entry's "="
    // still belongs to it.
    if (end != std::u16string::npos) {
        size_t at = list.rfind(u'@', list.find(u'=', start));
        if (at != std::u16string::npos && at > end) end = list.find(u';', at);
    }
    std::u16string_view value =
        std::u16string_view(list).substr(start, end == std::u16string::npos ? end : end - start);
    // Credentials come only from the repository's own fields.
    value = WithoutSchemeAndUserInfo(value);
    if (size_t colon = value.find(u':'); colon != std::u16string_view::npos) {
        host.assign(value.substr(0, colon));
        port = static_cast<uint32_t>(DecimalValue<int32_t>(value.substr(colon + 1)));
    } else {
        host.assign(value);
        port = 0;
    }
    return true;
}

bool IsBypassed(const std::u16string& bypassList, const std::u16string& url) {
    if (bypassList.empty()) return false;
    std::u16string_view subject = url;
    size_t mark = subject.find(kSchemeMark);
    size_t slash = subject.find(u'/', mark == std::u16string_view::npos ? 0 : mark + kSchemeMark.size());
    subject = subject.substr(0, slash);

    std::u16string_view entries = bypassList;
    size_t pos = 0;
    while (pos < entries.size()) {
        size_t end = entries.find_first_of(u" ;", pos);
        if (end == std::u16string_view::npos) end = entries.size();
        std::u16string_view entry = entries.substr(pos, end - pos);
        pos = end + 1;
        // Runs of separators hold no entry.
        if (entry.empty()) continue;
        if (WildcardMatch(subject, entry)) {
            LOG(LOG_NOTICE, "GETPROXY:%S is bypassed in %S", AddressForLog(url), bypassList);
            return true;
        }
        if (EqualsNoCase(entry, u"<local>") && SubjectHost(subject).find(u'.') == std::u16string_view::npos) {
            return true;
        }
    }
    return false;
}

bool ReadRepositoryProxySettings(std::u16string& serverList, std::u16string& bypassList, std::u16string& user,
                                 std::u16string& password) {
    ScrambledKeyValueRepository repository;
    if (!repository.Load(kRepositoryName)) {
        LOG(LOG_NOTICE, "GetProxy:repository %S not found", kRepositoryName);
        return false;
    }
    std::u16string servers, bypass;
    if (!repository.GetValue(u"ProxyServerList", servers) ||
        !repository.GetValue(u"ProxyBypassList", bypass)) {
        LOG(LOG_ERROR, "GetProxy:cannot get proxy in repository");
        return false;
    }
    serverList = servers;
    bypassList = bypass;
    std::u16string name, secret;
    if (repository.GetValue(u"ProxyUsername", name) && repository.GetValue(u"ProxyPassword", secret)) {
        user = name;
        password = secret;
    }
    return true;
}

bool GetRepositoryProxy(const char16_t* url, ProxyInfo& info, uint32_t& useProxy) {
    useProxy = 1;
    std::u16string serverList, bypassList, user, password;
    if (!ReadRepositoryProxySettings(serverList, bypassList, user, password)) return false;
    if (url && !bypassList.empty() && IsBypassed(bypassList, url)) {
        useProxy = 0;
        return true;
    }
    if (!ParseProxyList(serverList, url, info.host, info.port)) return false;
    LOG(LOG_TRACE, "GETPROXY:get proxy (%S:%d) from repos %S for %S", info.host, info.port,
        ListForLog(serverList), AddressForLog(url ? url : u""));
    info.user = user;
    info.password = password;
    return true;
}

bool GetStaticProxy(const char16_t* url, ProxyInfo& info, uint32_t& useProxy) {
    useProxy = 1;
    platform::UserProxyConfig config;
    if (!platform::GetUserProxyConfig(config)) {
        uint32_t error = platform::GetLastError();
        if (error == platform::kErrFileNotFound) {
            LOG(LOG_ERROR, "GETPROXY:No Internet Explorer proxy settings can be found.");
        } else {
            LOG(LOG_ERROR, "GETPROXY:WinHttpGetIEProxyConfigForCurrentUser failed! err=(%lu)", error);
        }
        return false;
    }
    const std::u16string& list = config.proxy;
    const std::u16string& bypass = config.proxyBypass;
    if (url && !bypass.empty() && IsBypassed(bypass, url)) {
        useProxy = 0;
        return true;
    }
    if (list.empty()) {
        LOG(LOG_NOTICE, "GETPROXY:No usable static proxy.");
        return false;
    }
    ParseProxyList(list, url, info.host, info.port);
    LOG(LOG_TRACE, "GETPROXY:static proxy (%S:%d) from %S", info.host, info.port, ListForLog(list));
    return true;
}

bool GetAutoProxy(const char16_t* url, ProxyInfo& info, uint32_t& useProxy) {
    useProxy = 1;
    if (!url) return false;
    platform::UserProxyConfig config;
    if (!platform::GetUserProxyConfig(config)) {
        LOG(LOG_WARNING, "GETPROXY:failed %lu getting IE auto-proxy setting", platform::GetLastError());
        return false;
    }
    platform::AutoProxyOptions options;
    options.autoDetect = config.autoDetect;
    options.autoConfigUrl = std::move(config.autoConfigUrl);
    if (!options.autoDetect && options.autoConfigUrl.empty()) {
        LOG(LOG_NOTICE, "GETPROXY:Auto-proxy not configured by user");
        return false;
    }

    platform::AutoProxySession session;
    if (!session.Open(kUserAgent)) {
        LOG(LOG_ERROR, "GETPROXY:WinHttpOpen failed err=(%lu).", platform::GetLastError());
        return false;
    }
    std::u16string address = url;
    if (address.find(kSchemeMark) == std::u16string::npos) address.insert(0, u"http://");

    platform::AutoProxyAnswer answer;
    bool result = false;
    if (!session.GetProxyForUrl(address, options, answer)) {
        LOG(LOG_ERROR, "GETPROXY:WinHttpGetProxyForUrl failed err=(%lu).", platform::GetLastError());
    } else if (answer.direct) {
        LOG(LOG_NOTICE, "GETPROXY:AutoProxy returns direct access");
        useProxy = 0;
        result = true;
    } else if (!answer.proxyBypass.empty() && IsBypassed(answer.proxyBypass, address)) {
        useProxy = 0;
        result = true;
    } else if (!answer.proxy.empty()) {
        ParseProxyList(answer.proxy, address.c_str(), info.host, info.port);
        LOG(LOG_TRACE, "GETPROXY:get proxy server (%S:%d) parsed from %S for URL:%S", info.host, info.port,
            ListForLog(answer.proxy), AddressForLog(address));
        result = true;
    } else {
        LOG(LOG_NOTICE, "GETPROXY:AutoProxy returns empty list.");
    }
    return result;
}

bool GetProxy(const char16_t* url, ProxyInfo& info) {
    uint32_t useProxy = 1;
    if (GetRepositoryProxy(url, info, useProxy)) return useProxy != 0;
    if (GetStaticProxy(url, info, useProxy)) return useProxy != 0;
    if (url && GetAutoProxy(url, info, useProxy)) return useProxy != 0;
    return false;
}
