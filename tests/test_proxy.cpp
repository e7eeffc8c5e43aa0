// Proxy discovery: the pure list and bypass rules, the order of the three sources, the repository,
// the environment and desktop settings, and automatic discovery against local script servers.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "common/GetProxy.h"
#include "common/XmlParser.h"
#include "platform/ProxySettings.h"
#include "platform/Text.h"
#include "support/ScopedCurrentDirectory.h"
#include "support/TestSupport.h"

using skvtest::LogCapture;
using skvtest::TempDir;

namespace {

// GSettings keeps its backend and schema source for the process's life, so both are chosen before
// the first test: an in-memory backend, and the system's proxy schema (or a copy of its keys compiled
// here when the system has none).
class DesktopSettingsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("GSETTINGS_BACKEND", "memory", 1);
        if (SystemSchemaInstalled()) return;
        schemaDir_.emplace();
        skvtest::WriteFile(schemaDir_->path() / "org.gnome.system.proxy.gschema.xml", kSchema);
        std::string command = "glib-compile-schemas '" + schemaDir_->str() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        setenv("GSETTINGS_SCHEMA_DIR", schemaDir_->str().c_str(), 1);
    }

private:
    static bool SystemSchemaInstalled() {
        const char* dirs = std::getenv("XDG_DATA_DIRS");
        std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
        for (size_t pos = 0; pos <= list.size();) {
            size_t end = list.find(':', pos);
            if (end == std::string::npos) end = list.size();
            std::filesystem::path dir = list.substr(pos, end - pos);
            if (std::filesystem::exists(dir / "glib-2.0/schemas/org.gnome.system.proxy.gschema.xml"))
                return true;
            pos = end + 1;
        }
        return false;
    }

    static constexpr char kSchema[] = R"(<schemalist>
  <schema id="org.gnome.system.proxy" path="/system/proxy/">
    <child name="http" schema="org.gnome.system.proxy.http"/>
    <child name="https" schema="org.gnome.system.proxy.https"/>
    <child name="ftp" schema="org.gnome.system.proxy.ftp"/>
    <child name="socks" schema="org.gnome.system.proxy.socks"/>
    <key name="mode" type="s"><default>'none'</default></key>
    <key name="autoconfig-url" type="s"><default>''</default></key>
    <key name="ignore-hosts" type="as"><default>['localhost']</default></key>
  </schema>
  <schema id="org.gnome.system.proxy.http" path="/system/proxy/http/">
    <key name="host" type="s"><default>''</default></key><key name="port" type="i"><default>8080</default></key>
  </schema>
  <schema id="org.gnome.system.proxy.https" path="/system/proxy/https/">
    <key name="host" type="s"><default>''</default></key><key name="port" type="i"><default>0</default></key>
  </schema>
  <schema id="org.gnome.system.proxy.ftp" path="/system/proxy/ftp/">
    <key name="host" type="s"><default>''</default></key><key name="port" type="i"><default>0</default></key>
  </schema>
  <schema id="org.gnome.system.proxy.socks" path="/system/proxy/socks/">
    <key name="host" type="s"><default>''</default></key><key name="port" type="i"><default>0</default></key>
  </schema>
</schemalist>
)";
    std::optional<TempDir> schemaDir_;
};

const auto* const kDesktopEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopSettingsEnvironment);

// The desktop's proxy settings, reset to their defaults when the fixture ends.
class DesktopProxySettings {
public:
    DesktopProxySettings() : proxy_(g_settings_new("org.gnome.system.proxy")) {}
    ~DesktopProxySettings() {
        for (const char* key : {"mode", "autoconfig-url", "ignore-hosts"}) g_settings_reset(proxy_, key);
        for (const char* scheme : {"http", "https", "ftp", "socks"}) {
            GSettings* child = g_settings_get_child(proxy_, scheme);
            g_settings_reset(child, "host");
            g_settings_reset(child, "port");
            g_object_unref(child);
        }
        g_object_unref(proxy_);
    }
    void Mode(const char* mode) { g_settings_set_string(proxy_, "mode", mode); }
    void Script(const std::string& url) { g_settings_set_string(proxy_, "autoconfig-url", url.c_str()); }
    void Ignore(std::vector<const char*> hosts) {
        hosts.push_back(nullptr);
        g_settings_set_strv(proxy_, "ignore-hosts", hosts.data());
    }
    void Proxy(const char* scheme, const char* host, int port) {
        GSettings* child = g_settings_get_child(proxy_, scheme);
        g_settings_set_string(child, "host", host);
        g_settings_set_int(child, "port", port);
        g_object_unref(child);
    }

private:
    GSettings* proxy_;
};

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy",        "HTTPS_PROXY",
                                       "ftp_proxy",  "FTP_PROXY",  "all_proxy",          "ALL_PROXY",
                                       "no_proxy",   "NO_PROXY",   "XDG_CURRENT_DESKTOP"};

// Clears every variable that proxy discovery reads and restores them afterwards.
class ScopedProxyEnvironment {
public:
    ScopedProxyEnvironment() {
        for (const char* name : kProxyVariables) {
            if (const char* value = std::getenv(name)) saved_[name] = value;
            unsetenv(name);
        }
    }
    ~ScopedProxyEnvironment() {
        for (const char* name : kProxyVariables) unsetenv(name);
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }
    void Set(const std::map<std::string, std::string>& variables) {
        for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::map<std::string, std::string> saved_;
};

std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

struct ProxyResult {
    bool useProxy;
    std::u16string host;
    uint32_t port;
};

// Whether the log holds message at the level that mark shows.
bool Logged(const LogCapture& log, char mark, const std::string& message) {
    for (const auto& line : log.Lines()) {
        size_t at = line.find("] " + message);
        if (LogCapture::Message(line) == message && at != std::string::npos && at > 0 &&
            line[at - 1] == mark) {
            return true;
        }
    }
    return false;
}

ProxyResult Ask(const char16_t* url) {
    ProxyInfo info;
    bool use = GetProxy(url, info);
    return {use, info.host, info.port};
}

// A fresh current folder, a clean environment and a log, for every test of discovery.
class ProxyTest : public ::testing::Test {
protected:
    // Writes "kv.repos" in the current folder, scrambled unless asked otherwise.
    void WriteRepository(const std::map<std::string, std::string>& keys, bool scrambled = true) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><repos>";
        for (const auto& [key, value] : keys) xml += "<" + key + ">" + XmlEscaped(value) + "</" + key + ">";
        xml += "</repos>";
        if (scrambled) ScrambleBytes(xml.data(), xml.size());
        skvtest::WriteFile(dir_.path() / "kv.repos", xml);
    }

    TempDir dir_;
    skvtest::ScopedCurrentDirectory cwd_{dir_.path()};
    ScopedProxyEnvironment env_;
    LogCapture log_;
};

// ---- Proxy lists ----

struct ListCase {
    const char* name;
    std::u16string list;
    const char16_t* url;
    std::u16string host;
    uint32_t port;
};

TEST(ParseProxyList, PicksTheEntryForTheSchemeAndSplitsIt) {
    const std::u16string twoEntries = u"http=p1:8080;https=p2:8443";
    const ListCase cases[] = {
        {"https entry for https", twoEntries, u"https://srv/x", u"p2", 8443},
        {"ftp falls back to the first '='", twoEntries, u"ftp://srv/x", u"p1", 8080},
        {"http entry for http", twoEntries, u"http://srv/x", u"p1", 8080},
        {"no address takes http", twoEntries, nullptr, u"p1", 8080},
        {"scheme prefix compared in lower case", twoEntries, u"HTTPS://srv/x", u"p1", 8080},
        {"only socks, http", u"socks=s:1080", u"http://srv", u"s", 1080},
        {"only socks, https", u"socks=s:1080", u"https://srv", u"s", 1080},
        {"only socks, ftp", u"socks=s:1080", u"ftp://srv", u"s", 1080},
        {"socks before the first '='", u"ftp=f:21;socks=s:1080", u"https://srv", u"s", 1080},
        {"first '=' without socks", u"ftp=f:21;http=h:80", u"https://srv", u"f", 21},
        {"single entry with scheme prefix", u"http://p3:3128", u"https://srv", u"p3", 3128},
        {"host only", u"proxyhost", u"http://srv", u"proxyhost", 0},
        {"entry value with scheme prefix", u"https=https://p2:8443", u"https://srv", u"p2", 8443},
        {"value ends at ';'", u"a:1;b:2", u"http://srv", u"a", 1},
        {"empty port", u"http=p:", u"http://srv", u"p", 0},
        {"port digits end at text", u"http=p:80abc", u"http://srv", u"p", 80},
        {"huge port saturates", u"http=p:99999999999", u"http://srv", u"p", INT32_MAX},
        {"white space before the port", u"http=p1: 8080", u"http://srv", u"p1", 8080},
        {"signed port", u"http=p1:+81", u"http://srv", u"p1", 81},
        {"user information dropped", u"http=http://alice:pw@h:8080", u"http://srv", u"h", 8080},
        {"user information without a scheme", u"alice:pw@h:8080", u"http://srv", u"h", 8080},
        {"'/' and '@' in a password", u"http://alice:s/3@cr@p1:81", u"http://srv", u"p1", 81},
        {"';' in a password, its entry", u"http=http://alice:s3;cr@p1:8080;https=p2:8443", u"http://srv",
         u"p1", 8080},
        {"';' in a password, the next entry", u"http=http://alice:s3;cr@p1:8080;https=p2:8443",
         u"https://srv", u"p2", 8443},
        {"empty host", u"http=:8080", u"http://srv", u"", 8080},
        {"name inside a longer name", u"xhttp=a:1;http=b:2", u"http://srv", u"a", 1},
    };
    for (const auto& c : cases) {
        std::u16string host = u"unset";
        uint32_t port = 7;
        EXPECT_TRUE(ParseProxyList(c.list, c.url, host, port)) << c.name;
        EXPECT_EQ(host, c.host) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
    }
}

TEST(ParseProxyList, EmptyListIsTheOnlyFailureAndLeavesTheOutputs) {
    std::u16string host = u"unset";
    uint32_t port = 7;
    EXPECT_FALSE(ParseProxyList(u"", u"http://srv", host, port));
    EXPECT_EQ(host, u"unset");
    EXPECT_EQ(port, 7u);
}

// ---- Bypass lists ----

TEST(IsBypassed, WildcardsOverSchemeHostAndPort) {
    const struct {
        std::u16string list;
        std::u16string url;
        bool bypassed;
    } cases[] = {
        {u"", u"http://host/", false},
        {u"host", u"http://host/", false},  // the subject carries the scheme
        {u"*host*", u"http://host/x", true},
        {u"*host*", u"https://www.host.example:8443/p", true},
        {u"*8443*", u"https://srv:8443/p", true},
        {u"*http*", u"http://srv/", true},       // the scheme is part of the subject
        {u"*host*", u"http://srv/host", false},  // the path is not
        {u"*HOST*", u"http://host/", false},     // case significant
        {u"http://h?st", u"http://host/", true},
        {u"http://h?st", u"http://hst/", false},
        {u"http://h?st", u"http://hoost/", false},
        {u"*.example.com", u"http://www.example.com/", true},
        {u"*.example.com", u"http://example.com/", false},
        {u"*", u"ftp://anything:21/x", true},
        {u"**a**", u"http://a", true},
        {u"host", u"host/path", true},  // no "://": cut at the first "/"
        {u"a b;*host*", u"http://host/", true},
        {u"a;; ;*host*", u"http://host/", true},
        {u"a;;b", u"", false},  // runs of separators hold no empty entry
        {u"<local>", u"http://intranet/x", true},
        {u"<LOCAL>", u"http://intranet:8080/x", true},
        {u"<Local>", u"http://a.b/", false},
        {u"<local>", u"http://user@intranet/", true},
        {u"<local>", u"http://[::1]:80/", true},
        {u"<local>x", u"http://intranet/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsBypassed(c.list, c.url), c.bypassed)
            << platform::Utf16ToUtf8(c.list) << " / " << platform::Utf16ToUtf8(c.url);
    }
}

TEST(IsBypassed, LogsOnlyAWildcardMatch) {
    LogCapture log;
    EXPECT_TRUE(IsBypassed(u"<local> *srv*", u"http://srv.example/x"));
    EXPECT_TRUE(IsBypassed(u"<local> *srv*", u"http://intranet/"));
    EXPECT_EQ(log.Count("GETPROXY:http://srv.example/x is bypassed in <local> *srv*"), 1u);
    EXPECT_EQ(log.Lines().size(), 1u);
}

// ---- The repository, first of the sources ----

TEST_F(ProxyTest, RepositoryDecidesBeforeTheUserSettings) {
    env_.Set({{"http_proxy", "http://envproxy:1"}, {"https_proxy", "http://envproxy:2"}});
    WriteRepository({{"ProxyServerList", "http=p1:8080;https=p2:8443"},
                     {"ProxyBypassList", "<local>;*.corp.example*"},
                     {"ProxyUsername", "alice"},
                     {"ProxyPassword", "s3cret"}});

    ProxyInfo info;
    EXPECT_TRUE(GetProxy(u"https://srv.example/x", info));
    EXPECT_EQ(info.host, u"p2");
    EXPECT_EQ(info.port, 8443u);
    EXPECT_EQ(info.user, u"alice");
    EXPECT_EQ(info.password, u"s3cret");
    EXPECT_TRUE(log_.Has(
        "GETPROXY:get proxy (p2:8443) from repos http=p1:8080;https=p2:8443 for https://srv.example/x"));

    EXPECT_EQ(Ask(nullptr).host, u"p1");
    // Bypassed by the repository: direct, although the environment names a proxy.
    EXPECT_FALSE(Ask(u"http://intranet/x").useProxy);
    EXPECT_FALSE(Ask(u"http://a.corp.example/x").useProxy);
    EXPECT_EQ(log_.Count("GETPROXY:No usable static proxy."), 0u);
    EXPECT_EQ(log_.Text().find("s3cret"), std::string::npos);
}

TEST_F(ProxyTest, MissingOrUnusableRepositoryPassesToTheUserSettings) {
    env_.Set({{"http_proxy", "http://envproxy:3128/"}});
    const struct {
        const char* name;
        std::optional<std::map<std::string, std::string>> keys;
        bool scrambled;
        const char* line;
    } cases[] = {
        {"missing", std::nullopt, true, "GetProxy:repository kv.repos not found"},
        {"stored plain",
         std::map<std::string, std::string>{{"ProxyServerList", "p1:1"}, {"ProxyBypassList", ""}}, false,
         "GetProxy:repository kv.repos not found"},
        {"no bypass list", std::map<std::string, std::string>{{"ProxyServerList", "p1:1"}}, true,
         "GetProxy:cannot get proxy in repository"},
        {"no server list", std::map<std::string, std::string>{{"ProxyBypassList", ""}}, true,
         "GetProxy:cannot get proxy in repository"},
        {"empty server list",
         std::map<std::string, std::string>{{"ProxyServerList", ""}, {"ProxyBypassList", "*x*"}}, true,
         nullptr},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir_.path() / "kv.repos");
        if (c.keys) WriteRepository(*c.keys, c.scrambled);
        size_t before = c.line ? log_.Count(c.line) : 0;
        ProxyInfo info;
        EXPECT_TRUE(GetProxy(u"http://srv/x", info)) << c.name;
        EXPECT_EQ(info.host, u"envproxy") << c.name;
        EXPECT_EQ(info.port, 3128u) << c.name;
        if (c.line) {
            EXPECT_EQ(log_.Count(c.line), before + 1) << c.name;
        }
    }
    EXPECT_TRUE(Logged(log_, '.', "GETPROXY:static proxy (envproxy:3128) from http=envproxy:3128"));
    EXPECT_TRUE(Logged(log_, '-', "GetProxy:repository kv.repos not found"));
    EXPECT_TRUE(Logged(log_, '*', "GetProxy:cannot get proxy in repository"));
}

TEST_F(ProxyTest, RepositoryCredentialsAreTakenOnlyAsAPair) {
    const struct {
        std::optional<std::string> user, password;
        std::u16string expectUser, expectPassword;
    } cases[] = {
        {"alice", "pw", u"alice", u"pw"},
        {"alice", std::nullopt, u"", u""},
        {std::nullopt, "pw", u"", u""},
        {"", "", u"", u""},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> keys = {{"ProxyServerList", "p:1"}, {"ProxyBypassList", ""}};
        if (c.user) keys["ProxyUsername"] = *c.user;
        if (c.password) keys["ProxyPassword"] = *c.password;
        WriteRepository(keys);
        std::u16string servers, bypass, user = u"before", password = u"before";
        ASSERT_TRUE(ReadRepositoryProxySettings(servers, bypass, user, password));
        EXPECT_EQ(servers, u"p:1");
        EXPECT_EQ(bypass, u"");
        bool pair = c.user && c.password;
        EXPECT_EQ(user, pair ? c.expectUser : u"before");
        EXPECT_EQ(password, pair ? c.expectPassword : u"before");
        ProxyInfo info;
        ASSERT_TRUE(GetProxy(u"http://srv/", info));
        EXPECT_EQ(info.user, c.expectUser);
        EXPECT_EQ(info.password, c.expectPassword);
    }
}

// User information in a proxy entry is neither used nor logged, whatever characters it holds.
TEST_F(ProxyTest, CredentialsWrittenIntoAddressesStayOutOfTheLog) {
    const struct {
        const char* name;
        std::string list;
        const char16_t* url;
        std::string line;
    } cases[] = {
        {"plain", "http=http://bob:hunter2@p1:8080", u"http://carol:topsecret@srv/x",
         "GETPROXY:get proxy (p1:8080) from repos http=http://***@p1:8080 for http://***@srv/x"},
        {"';' in the list's password", "http=http://bob:hunt;er2@p1:8080;https=https://p2:8443",
         u"http://carol:top/secret@srv/x",
         "GETPROXY:get proxy (p1:8080) from repos http=http://***@p1:8080;https=https://p2:8443 for "
         "http://***@srv/x"},
        {"no scheme, '@' in the password", "http=bob:hunt@er2@p1:8080", u"http://carol:top@secret@srv/x",
         "GETPROXY:get proxy (p1:8080) from repos http=***@p1:8080 for http://***@srv/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        WriteRepository({{"ProxyServerList", c.list}, {"ProxyBypassList", ""}});
        ProxyInfo info;
        EXPECT_TRUE(GetProxy(c.url, info));
        EXPECT_EQ(info.host, u"p1");
        EXPECT_TRUE(Logged(log, '.', c.line)) << log.Text();
        for (const char* secret : {"bob", "hunt", "er2", "carol", "top", "secret"})
            EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret;
    }
}

TEST_F(ProxyTest, EnvironmentCredentialsWithSlashesStayOutOfTheProxyAndTheLog) {
    ScopedProxyEnvironment clean;
    env_.Set({{"http_proxy", "http://alice:s3/cr@hp:3128/"}});
    ProxyResult result = Ask(u"http://srv/");
    EXPECT_TRUE(result.useProxy);
    EXPECT_EQ(result.host, u"hp");
    EXPECT_EQ(result.port, 3128u);
    EXPECT_TRUE(Logged(log_, '.', "GETPROXY:static proxy (hp:3128) from http=hp:3128"));
    for (const char* secret : {"alice", "s3", "cr@"}) EXPECT_EQ(log_.Text().find(secret), std::string::npos);
}

// ---- The environment, when no desktop session has settings ----

TEST_F(ProxyTest, EnvironmentVariablesChooseTheProxy) {
    const struct {
        const char* name;
        std::map<std::string, std::string> vars;
        const char16_t* url;
        bool use;
        std::u16string host;
        uint32_t port;
    } cases[] = {
        {"http", {{"http_proxy", "http://hp:3128/"}}, u"http://srv/", true, u"hp", 3128},
        {"https drops credentials",
         {{"https_proxy", "https://u:pw@sp:8443"}},
         u"https://srv/",
         true,
         u"sp",
         8443},
        {"ftp", {{"ftp_proxy", "fp:21"}}, u"ftp://srv/", true, u"fp", 21},
        {"all_proxy for any scheme", {{"all_proxy", "socks5://s:1080"}}, u"https://srv/", true, u"s", 1080},
        {"upper case", {{"HTTP_PROXY", "HP:8"}}, u"http://srv/", true, u"HP", 8},
        {"lower case wins", {{"http_proxy", "lo:1"}, {"HTTP_PROXY", "UP:2"}}, u"http://srv/", true, u"lo", 1},
        {"empty lower case hides upper case",
         {{"http_proxy", ""}, {"HTTP_PROXY", "UP:2"}},
         u"http://srv/",
         false,
         u"",
         0},
        {"scheme entry before all_proxy",
         {{"http_proxy", "hp:1"}, {"all_proxy", "s:2"}},
         u"http://srv/",
         true,
         u"hp",
         1},
        {"https without its own variable",
         {{"http_proxy", "hp:1"}, {"ftp_proxy", "fp:2"}},
         u"https://srv/",
         true,
         u"hp",
         1},
        {"nothing set", {}, u"http://srv/", false, u"", 0},
    };
    for (const auto& c : cases) {
        ScopedProxyEnvironment clean;
        env_.Set(c.vars);
        ProxyResult result = Ask(c.url);
        EXPECT_EQ(result.useProxy, c.use) << c.name;
        EXPECT_EQ(result.host, c.host) << c.name;
        EXPECT_EQ(result.port, c.port) << c.name;
    }
    EXPECT_EQ(log_.Text().find(":pw@"), std::string::npos);
    EXPECT_TRUE(Logged(log_, '-', "GETPROXY:No usable static proxy."));
    EXPECT_TRUE(Logged(log_, '-', "GETPROXY:Auto-proxy not configured by user"));
}

// The transfer passes an empty proxy string for a direct answer, and that string stops libcurl from
// reading the variables itself: so no_proxy has to be honoured here.
TEST_F(ProxyTest, NoProxyMakesTheAnswerDirectDespiteProxyVariables) {
    const struct {
        const char* noProxy;
        const char16_t* url;
        bool bypassed;
    } cases[] = {
        {"example.com", u"http://example.com/", true},
        {"example.com", u"https://www.example.com:8443/x", true},
        {"example.com", u"http://notexample.com/", false},
        {".corp", u"http://a.corp/", true},
        {"10.0.0.0/8", u"http://10.1.2.3:8080/", true},
        {"10.0.0.0/8", u"http://100.1.2.3/", false},
        {"10.0.0.0/x", u"http://10.1.2.3/", false},
        {"localhost:8080", u"http://localhost:8080/", true},
        {"localhost:8080", u"http://localhost/", false},
        {"::1", u"http://[::1]:631/", true},
        {"a.test, b.test", u"http://b.test/", true},
        {"*", u"ftp://anything/", true},
    };
    for (const auto& c : cases) {
        ScopedProxyEnvironment clean;
        env_.Set({{"http_proxy", "hp:1"},
                  {"https_proxy", "hp:1"},
                  {"ftp_proxy", "hp:1"},
                  {"no_proxy", c.noProxy}});
        EXPECT_EQ(Ask(c.url).useProxy, !c.bypassed) << c.noProxy << " " << platform::Utf16ToUtf8(c.url);
    }
    ScopedProxyEnvironment clean;
    env_.Set({{"HTTP_PROXY", "hp:1"}, {"NO_PROXY", "srv"}});
    EXPECT_FALSE(Ask(u"http://srv/").useProxy);
    EXPECT_TRUE(
        Logged(log_, '-', "GETPROXY:http://srv/ is bypassed in *://srv;*://srv:*;*://*.srv;*://*.srv:*"));
}

// ---- The desktop's settings ----

TEST_F(ProxyTest, DesktopManualSettingsGiveTheStaticListAndBypass) {
    DesktopProxySettings desktop;
    desktop.Mode("manual");
    desktop.Proxy("http", "hp", 3128);
    desktop.Proxy("https", "sp", 8443);
    desktop.Proxy("socks", "s", 1080);
    desktop.Ignore({"localhost", "*.internal", "127.0.0.0/8"});
    env_.Set({{"XDG_CURRENT_DESKTOP", "GNOME"}, {"http_proxy", "envproxy:1"}});

    ProxyResult http = Ask(u"http://srv/");
    EXPECT_TRUE(http.useProxy);
    EXPECT_EQ(http.host, u"hp");
    EXPECT_EQ(http.port, 3128u);
    EXPECT_EQ(Ask(u"https://srv/").host, u"sp");
    EXPECT_EQ(Ask(u"ftp://srv/").host, u"s");
    EXPECT_FALSE(Ask(u"http://localhost:631/").useProxy);
    EXPECT_FALSE(Ask(u"http://db.internal/").useProxy);
    EXPECT_FALSE(Ask(u"http://127.0.0.1:8080/").useProxy);
    EXPECT_TRUE(
        Logged(log_, '.', "GETPROXY:static proxy (hp:3128) from http=hp:3128;https=sp:8443;socks=s:1080"));

    // Outside a desktop session the environment speaks instead.
    unsetenv("XDG_CURRENT_DESKTOP");
    EXPECT_EQ(Ask(u"http://srv/").host, u"envproxy");
}

TEST_F(ProxyTest, DesktopWithoutProxyMeansDirectWhateverTheEnvironmentSays) {
    DesktopProxySettings desktop;
    desktop.Mode("none");
    env_.Set({{"XDG_CURRENT_DESKTOP", "GNOME"}, {"http_proxy", "envproxy:1"}});
    EXPECT_FALSE(Ask(u"http://srv/").useProxy);
    EXPECT_TRUE(Logged(log_, '-', "GETPROXY:No usable static proxy."));
    EXPECT_TRUE(Logged(log_, '-', "GETPROXY:Auto-proxy not configured by user"));
}

// ---- Automatic discovery ----

constexpr char kScript[] = R"(function FindProxyForURL(url, host) {
    if (host == "direct.test") return "DIRECT";
    if (shExpMatch(host, "*.socks.test")) return "SOCKS socks.test:1080";
    return "PROXY pac.test:3128; DIRECT";
})";

// Serves proxy scripts on 127.0.0.1 and records the user agents that fetched them.
class ScriptServer {
public:
    ScriptServer() {
        server_.Get("/proxy.pac", [this](const httplib::Request& request, httplib::Response& response) {
            agent_ = request.get_header_value("User-Agent");
            response.set_content(kScript, "application/x-ns-proxy-autoconfig");
        });
        server_.Get("/broken.pac", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("function FindProxyForURL(u, h) { return \"DIRECT\"",
                                 "application/x-ns-proxy-autoconfig");
        });
        server_.Get("/throwing.pac", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("function FindProxyForURL(u, h) { throw new Error(\"no\"); }",
                                 "application/x-ns-proxy-autoconfig");
        });
        server_.Get("/wpad.dat", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("function FindProxyForURL(u, h) { return \"DIRECT\"; }",
                                 "application/x-ns-proxy-autoconfig");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ScriptServer() {
        server_.stop();
        thread_.join();
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string Agent() const { return agent_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::string agent_;
};

// A server that takes connections and never answers.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { close(fd_); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class AutoProxyTest : public ProxyTest {
protected:
    void SetUp() override {
        env_.Set({{"XDG_CURRENT_DESKTOP", "GNOME"}});
        desktop_.Mode("auto");
        // Generous for a sanitized build; the time-out test shortens it.
        previous_ = platform::SetAutoProxyTuning({20000, platform::Utf8ToUtf16(server_.Url("/wpad.dat"))});
    }
    void TearDown() override { platform::SetAutoProxyTuning(previous_); }

    ScriptServer server_;
    DesktopProxySettings desktop_;
    platform::AutoProxyTuning previous_;
};

TEST_F(AutoProxyTest, ScriptFromTheDesktopSettingsGivesItsProxy) {
    desktop_.Script(server_.Url("/proxy.pac"));

    ProxyResult proxy = Ask(u"http://www.example.com/x");
    EXPECT_TRUE(proxy.useProxy);
    EXPECT_EQ(proxy.host, u"pac.test");
    EXPECT_EQ(proxy.port, 3128u);
    EXPECT_TRUE(Logged(log_, '.',
                       "GETPROXY:get proxy server (pac.test:3128) parsed from pac.test:3128 for "
                       "URL:http://www.example.com/x"));
    EXPECT_EQ(server_.Agent(), "Zorvik Labs Skyvane 7.0 Launcher");

    // An address without a scheme is asked about as http.
    ProxyResult socks = Ask(u"a.socks.test/x");
    EXPECT_EQ(socks.host, u"socks.test");
    EXPECT_EQ(socks.port, 1080u);
    EXPECT_TRUE(Logged(log_, '.',
                       "GETPROXY:get proxy server (socks.test:1080) parsed from socks=socks.test:1080 for "
                       "URL:http://a.socks.test/x"));

    EXPECT_FALSE(Ask(u"http://direct.test/").useProxy);
    EXPECT_TRUE(Logged(log_, '-', "GETPROXY:AutoProxy returns direct access"));
    EXPECT_TRUE(Logged(log_, '-', "GETPROXY:No usable static proxy."));
}

TEST_F(AutoProxyTest, AutoDetectionAnsweringDirectMeansDirect) {
    ProxyInfo info;
    uint32_t useProxy = 7;
    EXPECT_TRUE(GetAutoProxy(u"http://srv/", info, useProxy));
    EXPECT_EQ(useProxy, 0u);
    EXPECT_TRUE(Logged(log_, '-', "GETPROXY:AutoProxy returns direct access"));
}

TEST_F(AutoProxyTest, ScriptThatCannotBeFetchedIsAFailedDiscovery) {
    desktop_.Script(server_.Url("/missing.pac"));
    EXPECT_FALSE(Ask(u"http://srv/").useProxy);
    EXPECT_TRUE(Logged(log_, '*', "GETPROXY:WinHttpGetProxyForUrl failed err=(12167)."));
}

// Only a script that answers DIRECT means DIRECT: one that fails to evaluate is a failed discovery.
TEST_F(AutoProxyTest, ScriptThatFailsToEvaluateIsError12166) {
    for (const char* path : {"/broken.pac", "/throwing.pac"}) {
        SCOPED_TRACE(path);
        LogCapture log;
        desktop_.Script(server_.Url(path));
        ProxyInfo info;
        uint32_t useProxy = 7;
        EXPECT_FALSE(GetAutoProxy(u"http://srv/", info, useProxy));
        EXPECT_TRUE(Logged(log, '*', "GETPROXY:WinHttpGetProxyForUrl failed err=(12166)."));
        EXPECT_FALSE(Logged(log, '-', "GETPROXY:AutoProxy returns direct access"));
    }
}

TEST_F(AutoProxyTest, ScriptServerThatNeverAnswersEndsAtTheDeadline) {
    SilentServer silent;
    desktop_.Script(silent.Url());
    platform::SetAutoProxyTuning({1000, u"http://127.0.0.1:9/wpad.dat"});
    EXPECT_FALSE(Ask(u"http://srv/").useProxy);
    EXPECT_TRUE(Logged(log_, '*', "GETPROXY:WinHttpGetProxyForUrl failed err=(12002)."));
}

}  // namespace
