// Proxy discovery through WinHTTP: the user's settings (the registry's Internet Settings of this
// user) and configuration scripts served by the native product server (tests/win32/net-fixture.sh).
#include <gtest/gtest.h>

#include "Win32NetSupport.h"
#include "common/GetProxy.h"
#include "platform/ProxySettings.h"

namespace {

using namespace win32test;

const auto* const kTrustedCa = ::testing::AddGlobalTestEnvironment(new TrustedTestCa);

using Settings = ScopedUserProxySettings;

std::wstring ProductUrl(const wchar_t* file) {
    return L"https://localhost:" + std::to_wstring(NetPort(L"SKV_NET_PRODUCT_PORT")) + L"/" + file;
}
std::u16string ProxyPort() {
    return ToU16(std::to_wstring(NetPort(L"SKV_NET_PROXY_PORT")));
}

// Keeps the user's settings record and puts it back afterwards; the process works in a scratch
// folder (no "kv.repos" there, so the repository source has no answer).
class Win32Proxy : public ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        wchar_t current[MAX_PATH] = {};
        ::GetCurrentDirectoryW(MAX_PATH, current);
        savedDirectory_ = current;
        ASSERT_TRUE(::SetCurrentDirectoryW(root_.c_str()));
        savedTuning_ = platform::SetAutoProxyTuning({20000, u"http://wpad/wpad.dat"});
    }
    void TearDown() override {
        platform::SetAutoProxyTuning(savedTuning_);
        ::SetCurrentDirectoryW(savedDirectory_.c_str());
        ScratchFolder::TearDown();
    }
    void SetSettings(const std::string& record) { ASSERT_TRUE(settings_.Set(record)); }
    // A script the product server serves from then on.
    static void PublishScript(const wchar_t* name, const std::string& text) {
        WriteBytes(NetValue(L"SKV_NET_SITE") + L"\\" + name, text);
    }

    Settings settings_;
    std::wstring savedDirectory_;
    platform::AutoProxyTuning savedTuning_;
};

TEST_F(Win32Proxy, TheUsersStaticSettingsAreRead) {
    SetSettings(Settings::Record(Settings::kDirect | Settings::kUseProxy, "http=p1:8080;https=p2:8443",
                                 "*.corp.invalid;<local>", ""));
    platform::UserProxyConfig config;
    ASSERT_TRUE(platform::GetUserProxyConfig(config)) << ::GetLastError();
    EXPECT_EQ(config.proxy, u"http=p1:8080;https=p2:8443");
    EXPECT_EQ(config.proxyBypass, u"*.corp.invalid;<local>");
    EXPECT_TRUE(config.autoConfigUrl.empty());
    EXPECT_FALSE(config.autoDetect);

    // The launcher's choice from them: the https entry for an https address, direct for a bypassed one.
    ProxyInfo info;
    ASSERT_TRUE(GetProxy(u"https://update.example/pkg", info));
    EXPECT_EQ(info.host, u"p2");
    EXPECT_EQ(info.port, 8443u);
    EXPECT_FALSE(GetProxy(u"https://intranet", info));
}

TEST_F(Win32Proxy, TheUsersScriptSettingsAreRead) {
    const std::wstring script = ProductUrl(L"proxy.pac");
    SetSettings(Settings::Record(Settings::kDirect | Settings::kUseScript | Settings::kAutoDetect, "", "",
                                 Narrow(script)));
    platform::UserProxyConfig config;
    ASSERT_TRUE(platform::GetUserProxyConfig(config)) << ::GetLastError();
    EXPECT_EQ(config.autoConfigUrl, ToU16(script));
    EXPECT_TRUE(config.autoDetect);
    EXPECT_TRUE(config.proxy.empty());
}

// The script sends everything through the fixture's proxy except one host.
TEST_F(Win32Proxy, AScriptNamesTheProxyOrDirectAccess) {
    platform::AutoProxySession session;
    ASSERT_TRUE(session.Open(u"Zorvik Labs Skyvane 7.0 Launcher")) << ::GetLastError();
    platform::AutoProxyOptions options;
    options.autoConfigUrl = ToU16(ProductUrl(L"proxy.pac"));

    platform::AutoProxyAnswer answer;
    ASSERT_TRUE(session.GetProxyForUrl(u"http://update.example/pkg", options, answer)) << ::GetLastError();
    EXPECT_FALSE(answer.direct);
    EXPECT_EQ(answer.proxy.substr(0, answer.proxy.find(u';')), u"127.0.0.1:" + ProxyPort());

    ASSERT_TRUE(session.GetProxyForUrl(u"http://direct.invalid/", options, answer)) << ::GetLastError();
    EXPECT_TRUE(answer.direct);
}

// The whole chain: the user's settings name the script, discovery runs it, the launcher takes the proxy.
TEST_F(Win32Proxy, TheLauncherTakesTheProxyOfTheUsersScript) {
    SetSettings(
        Settings::Record(Settings::kDirect | Settings::kUseScript, "", "", Narrow(ProductUrl(L"proxy.pac"))));
    ProxyInfo info;
    ASSERT_TRUE(GetProxy(u"https://update.example/pkg", info));
    EXPECT_EQ(info.host, u"127.0.0.1");
    EXPECT_EQ(ToU16(std::to_wstring(info.port)), ProxyPort());
    EXPECT_FALSE(GetProxy(u"https://direct.invalid/pkg", info));
}

TEST_F(Win32Proxy, DiscoveryFailuresCarryWinHttpNumbers) {
    platform::AutoProxySession session;
    ASSERT_TRUE(session.Open(u"Zorvik Labs Skyvane 7.0 Launcher"));
    platform::AutoProxyAnswer answer;
    // Wine 8 reports a script that does not compile with 14007 where Windows has 12166.
    struct Case {
        const char* what;
        bool autoDetect;
        std::wstring script;
        DWORD windows, wine;
    };
    PublishScript(L"broken.pac", "function FindProxyForURL(url, host) { return ; ( }\n");
    const Case cases[] = {
        {"missing script", false, ProductUrl(L"missing.pac"), platform::kErrWinHttpUnableToDownloadScript,
         platform::kErrWinHttpUnableToDownloadScript},
        {"script from a server whose certificate names another host", false,
         L"https://localhost:" + std::to_wstring(NetPort(L"SKV_NET_WRONG_PORT")) + L"/proxy.pac",
         platform::kErrWinHttpUnableToDownloadScript, platform::kErrWinHttpUnableToDownloadScript},
        {"script that does not compile", false, ProductUrl(L"broken.pac"),
         platform::kErrWinHttpBadAutoProxyScript, 14007},
        // Only loopback here: no DHCP option and no "wpad" host answer.
        {"auto-detection without a WPAD server", true, L"", platform::kErrWinHttpAutodetectionFailed,
         platform::kErrWinHttpAutodetectionFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::AutoProxyOptions options;
        options.autoDetect = c.autoDetect;
        options.autoConfigUrl = ToU16(c.script);
        EXPECT_FALSE(session.GetProxyForUrl(u"http://update.example/", options, answer));
        EXPECT_EQ(::GetLastError(), RunningUnderWine() ? c.wine : c.windows);
        EXPECT_TRUE(answer.proxy.empty());
    }
}

// A script that never returns ends at the deadline with WinHTTP's time-out number.
TEST_F(Win32Proxy, AScriptThatNeverEndsStopsAtTheDeadline) {
    PublishScript(L"endless.pac", "function FindProxyForURL(url, host) { for (;;) {} }\n");
    platform::SetAutoProxyTuning({300, u"http://wpad/wpad.dat"});
    platform::AutoProxySession session;
    ASSERT_TRUE(session.Open(u"Zorvik Labs Skyvane 7.0 Launcher"));
    platform::AutoProxyOptions options;
    options.autoConfigUrl = ToU16(ProductUrl(L"endless.pac"));
    platform::AutoProxyAnswer answer;
    EXPECT_FALSE(session.GetProxyForUrl(u"http://update.example/", options, answer));
    EXPECT_EQ(::GetLastError(), platform::kErrWinHttpTimeout);
    EXPECT_TRUE(answer.proxy.empty());
}

TEST_F(Win32Proxy, AnUnopenedSessionDiscoversNothing) {
    platform::AutoProxySession session;
    platform::AutoProxyAnswer answer;
    EXPECT_FALSE(session.GetProxyForUrl(u"http://update.example/", {}, answer));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
