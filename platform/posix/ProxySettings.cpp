// The user's proxy configuration: the desktop's settings (GSettings "org.gnome.system.proxy") in a
// desktop session that has them, otherwise the conventional proxy variables. Automatic discovery runs
// in the "skv-autoproxy" child process beside the executable, which is killed at the deadline.
#include "platform/ProxySettings.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace platform {
namespace {

constexpr char kDesktopSchema[] = "org.gnome.system.proxy";

std::mutex tuningLock;
AutoProxyTuning tuning;

AutoProxyTuning CurrentTuning() {
    std::lock_guard<std::mutex> guard(tuningLock);
    return tuning;
}

void Append(std::string& list, std::string_view entry) {
    if (entry.empty()) return;
    if (!list.empty()) list.push_back(';');
    list.append(entry);
}

// The bypass entries (over "scheme://host[:port]") that stand for a host pattern on any port,
// or on the given one.
void AppendHostPattern(std::string& list, const std::string& host, std::string_view port) {
    if (host.empty()) return;
    if (!port.empty()) {
        Append(list, "*://" + host + ":" + std::string(port));
        return;
    }
    Append(list, "*://" + host);
    Append(list, "*://" + host + ":*");
}

// "10.0.0.0/8" as the wildcard host "10.*"; prefixes that do not end on an octet have no wildcard
// form and are left out.
std::optional<std::string> NetworkAsWildcard(std::string_view network) {
    size_t slash = network.find('/');
    std::string_view address = network.substr(0, slash);
    std::string_view length = network.substr(slash + 1);
    if (length.empty() || length.size() > 2 ||
        length.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    int bits = std::atoi(std::string(length).c_str());
    if (bits % 8 != 0 || bits > 32) return std::nullopt;
    std::string out;
    size_t pos = 0;
    for (int octet = 0; octet < bits / 8; ++octet) {
        size_t dot = address.find('.', pos);
        out.append(address.substr(pos, dot == std::string_view::npos ? dot : dot - pos));
        if (octet + 1 < bits / 8) out.push_back('.');
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    if (bits < 32) out.append(bits == 0 ? "*" : ".*");
    return out;
}

// One host entry of "no_proxy" (subdomains included) or of the desktop's ignore list (as written).
void AppendHostEntry(std::string& list, std::string_view entry, bool withSubdomains) {
    if (entry.empty()) return;
    if (entry == "*") {
        Append(list, "*");
        return;
    }
    if (entry.find('/') != std::string_view::npos) {
        if (entry.find(':') != std::string_view::npos) return;  // an IPv6 network: no wildcard form
        if (auto wildcard = NetworkAsWildcard(entry)) AppendHostPattern(list, *wildcard, {});
        return;
    }
    std::string host;
    std::string_view port;
    if (entry.front() == '[') {
        size_t close = entry.find(']');
        if (close == std::string_view::npos) return;
        host = std::string(entry.substr(0, close + 1));
        if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    } else if (size_t colon = entry.find(':'); colon != std::string_view::npos) {
        if (entry.find(':', colon + 1) != std::string_view::npos) {
            host = "[" + std::string(entry) + "]";  // a bare IPv6 address
        } else {
            host = std::string(entry.substr(0, colon));
            port = entry.substr(colon + 1);
        }
    } else {
        host = std::string(entry);
    }
    if (host.front() == '.') {
        AppendHostPattern(list, "*" + host, port);
        if (withSubdomains) AppendHostPattern(list, host.substr(1), port);
        return;
    }
    AppendHostPattern(list, host, port);
    if (withSubdomains && host.front() != '*' && host.front() != '[')
        AppendHostPattern(list, "*." + host, port);
}

// "scheme://user:secret@host:port/" as "host:port": the scheme, credentials and path go. The
// credentials end at the last "@" (a secret may hold "/"; a proxy's address has no path to speak of).
std::string ProxyHostPort(std::string_view value) {
    if (size_t mark = value.find("://"); mark != std::string_view::npos) value.remove_prefix(mark + 3);
    if (size_t at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
    value = value.substr(0, value.find('/'));
    return std::string(value);
}

// The lower-case variable wins when it is set at all (also empty), as for the usual HTTP clients.
std::string Variable(const char* lower, const char* upper) {
    if (auto value = GetEnvironmentVariable(lower)) return *value;
    return GetEnvironmentVariable(upper).value_or("");
}

void ReadEnvironment(UserProxyConfig& config) {
    static constexpr struct {
        const char* entry;
        const char* lower;
        const char* upper;
    } kVariables[] = {{"http=", "http_proxy", "HTTP_PROXY"},
                      {"https=", "https_proxy", "HTTPS_PROXY"},
                      {"ftp=", "ftp_proxy", "FTP_PROXY"},
                      {"socks=", "all_proxy", "ALL_PROXY"}};
    std::string proxies;
    for (const auto& variable : kVariables) {
        std::string hostPort = ProxyHostPort(Variable(variable.lower, variable.upper));
        if (!hostPort.empty()) Append(proxies, variable.entry + hostPort);
    }
    std::string bypass;
    std::string noProxy = Variable("no_proxy", "NO_PROXY");
    for (size_t pos = 0; pos <= noProxy.size();) {
        size_t end = noProxy.find_first_of(", \t", pos);
        if (end == std::string::npos) end = noProxy.size();
        AppendHostEntry(bypass, std::string_view(noProxy).substr(pos, end - pos), true);
        pos = end + 1;
    }
    config.proxy = Utf8ToUtf16(proxies);
    config.proxyBypass = Utf8ToUtf16(bypass);
}

struct SettingsDeleter {
    void operator()(GSettings* settings) const { g_object_unref(settings); }
};
using SettingsPtr = std::unique_ptr<GSettings, SettingsDeleter>;

// The settings of a schema, or null when the schema is not installed (GSettings aborts the process
// for an unknown schema, so it is looked up first).
SettingsPtr OpenSettings(const char* schemaId) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaId, TRUE);
    if (!schema) return nullptr;
    SettingsPtr settings(g_settings_new_full(schema, nullptr, nullptr));
    g_settings_schema_unref(schema);
    return settings;
}

bool HasKey(GSettings* settings, const char* key) {
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    bool has = schema && g_settings_schema_has_key(schema, key);
    if (schema) g_settings_schema_unref(schema);
    return has;
}

std::string StringKey(GSettings* settings, const char* key) {
    if (!HasKey(settings, key)) return {};
    gchar* value = g_settings_get_string(settings, key);
    std::string out = value ? value : "";
    g_free(value);
    return out;
}

void ReadDesktop(GSettings* proxy, UserProxyConfig& config) {
    std::string mode = StringKey(proxy, "mode");
    if (mode != "manual" && mode != "auto") return;

    std::string bypass;
    if (HasKey(proxy, "ignore-hosts")) {
        gchar** hosts = g_settings_get_strv(proxy, "ignore-hosts");
        for (gchar** host = hosts; host && *host; ++host) AppendHostEntry(bypass, *host, false);
        g_strfreev(hosts);
    }
    config.proxyBypass = Utf8ToUtf16(bypass);

    if (mode == "auto") {
        config.autoConfigUrl = Utf8ToUtf16(StringKey(proxy, "autoconfig-url"));
        config.autoDetect = config.autoConfigUrl.empty();
        return;
    }
    std::string proxies;
    for (const char* scheme : {"http", "https", "ftp", "socks"}) {
        SettingsPtr child = OpenSettings((std::string(kDesktopSchema) + "." + scheme).c_str());
        if (!child) continue;
        std::string host = StringKey(child.get(), "host");
        if (host.empty()) continue;
        int port = HasKey(child.get(), "port") ? g_settings_get_int(child.get(), "port") : 0;
        Append(proxies, std::string(scheme) + "=" + host + (port > 0 ? ":" + std::to_string(port) : ""));
    }
    config.proxy = Utf8ToUtf16(proxies);
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind(kPathSeparatorNarrow);
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

bool GetUserProxyConfig(UserProxyConfig& config) {
    config = UserProxyConfig();
    // The desktop's settings count only inside a desktop session; a shell elsewhere states its proxy
    // in the environment.
    auto desktop = GetEnvironmentVariable("XDG_CURRENT_DESKTOP");
    if (desktop && !desktop->empty()) {
        if (SettingsPtr proxy = OpenSettings(kDesktopSchema)) {
            ReadDesktop(proxy.get(), config);
            return true;
        }
    }
    ReadEnvironment(config);
    return true;
}

AutoProxyTuning SetAutoProxyTuning(const AutoProxyTuning& next) {
    std::lock_guard<std::mutex> guard(tuningLock);
    AutoProxyTuning previous = tuning;
    tuning = next;
    return previous;
}

bool AutoProxySession::Open(const std::u16string& userAgent) {
    std::string discoverer = FolderOf(GetModuleFileName()) + kPathSeparatorNarrow + "skv-autoproxy";
    if (access(discoverer.c_str(), X_OK) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    discoverer_ = discoverer;
    userAgent_ = Utf16ToUtf8(userAgent);
    return true;
}

bool AutoProxySession::GetProxyForUrl(const std::u16string& url, const AutoProxyOptions& options,
                                      AutoProxyAnswer& answer) {
    if (discoverer_.empty()) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    AutoProxyTuning limits = CurrentTuning();
    // The child's own network time-outs only end it should this process be gone; the deadline here
    // comes first.
    std::vector<std::string> args = {discoverer_, "--user-agent", userAgent_, "--timeout-ms",
                                     std::to_string(uint64_t{limits.deadlineMs} * 2)};
    if (options.autoDetect) args.insert(args.end(), {"--detect", Utf16ToUtf8(limits.detectUrl)});
    if (!options.autoConfigUrl.empty())
        args.insert(args.end(), {"--script", Utf16ToUtf8(options.autoConfigUrl)});
    args.push_back(Utf16ToUtf8(url));
    ProcessStart start;
    start.program = discoverer_;
    start.arguments = std::move(args);
    start.input = ChildStream::Null;
    start.output = ChildStream::Pipe;
    start.error = ChildStream::Null;
    start.deadlineMs = limits.deadlineMs;
    ChildProcess child;
    if (!child.Start(start)) return false;
    std::string output;
    if (!child.ReadOutput(output, 4096)) {
        if (child.TimedOut()) SetLastError(kErrWinHttpTimeout);
        return false;
    }
    // The answer is in; whatever the child still does (a script server that never answers) ends here.
    child.Kill();

    std::string_view line = output;
    line = line.substr(0, line.find('\n'));
    answer = AutoProxyAnswer();
    if (line == "DIRECT") {
        answer.direct = true;
        return true;
    }
    if (line.rfind("PROXY ", 0) == 0) {
        answer.proxy = Utf8ToUtf16(line.substr(6));
        return true;
    }
    if (line.rfind("SOCKS ", 0) == 0) {
        answer.proxy = u"socks=" + Utf8ToUtf16(line.substr(6));
        return true;
    }
    uint32_t error = kErrWinHttpInternalError;
    if (line.rfind("ERROR ", 0) == 0) {
        unsigned long code = std::strtoul(std::string(line.substr(6)).c_str(), nullptr, 10);
        if (code != 0) error = static_cast<uint32_t>(code);
    }
    SetLastError(error);
    return false;
}

}  // namespace platform
