// The deployment's "libcurl.dll" (Schannel) through the launcher's binding: downloads from the native
// product server with the CA file "curl-ca-bundle.crt" of the current folder, directly and through
// tinyproxy (tests/win32/net-fixture.sh).
#include <gtest/gtest.h>

#include <string>

#include "Downloader/HttpTransfer.h"
#include "Win32NetSupport.h"
#include "common/DLLlibcurl.h"
#include "platform/Library.h"
#include "platform/ProxySettings.h"
#include "support/TestSupport.h"

namespace {

using namespace win32test;

// The binding with its own export table, loaded without the maker's signature check: the
// deployment's copy here is unsigned (signing is the signature suites' subject).
class UnverifiedLibcurl : public DLLlibcurl {
public:
    bool LoadFile(const std::u16string& path) {
        module = platform::LoadLibrary(path);
        if (!module) return false;
        const auto exports = RequiredExports();
        return ResolveExports(exports.data(), exports.size(), true);
    }
};

// libcurl's codes beyond the binding's own list.
constexpr int kPeerFailedVerification = 60;
constexpr int kCaCertBadFile = 77;
constexpr int kSslConnectError = 35;

std::wstring BuiltLibcurl() {
    std::string unix = SKV_WIN_LIBCURL;
    std::wstring path = L"Z:";
    for (char c : unix) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return path;
}

// A scratch folder as the deployment folder: the library, and the CA file unless a case leaves it out.
class Win32HttpTransfer : public ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        ASSERT_TRUE(::CopyFileW(BuiltLibcurl().c_str(), Path(L"libcurl.dll").c_str(), TRUE))
            << ::GetLastError();
        WriteBytes(Path(L"curl-ca-bundle.crt"), ReadWholeFile(NetValue(L"SKV_NET_CA")));
        wchar_t current[MAX_PATH] = {};
        ::GetCurrentDirectoryW(MAX_PATH, current);
        savedDirectory_ = current;
        ASSERT_TRUE(::SetCurrentDirectoryW(root_.c_str()));
    }
    void TearDown() override {
        ::SetCurrentDirectoryW(savedDirectory_.c_str());
        ScratchFolder::TearDown();
    }

    static std::string ProductUrl(const wchar_t* portVariable, const char* file) {
        return "https://localhost:" + std::to_string(NetPort(portVariable)) + "/" + file;
    }

    std::wstring savedDirectory_;
};

// One download as the launcher makes it: the CA file by bare name, the status lines watched, the body
// into a file through the launcher's own write function.
struct Download {
    int code = -1;
    long status = 0;
    std::string body;
};
Download Fetch(UnverifiedLibcurl& curl, const std::string& url, const std::wstring& target,
               const char* proxy = "", const char* caFile = "curl-ca-bundle.crt") {
    Download result;
    libcurl::Easy* handle = curl.my_curl_easy_init();
    if (!handle) return result;
    DownloadSink sink;
    sink.file = _wfopen(target.c_str(), L"w+b");
    HttpTransfer::statusOkSeen = false;
    curl.my_curl_easy_setopt(handle, libcurl::kOptVerbose, 1L);
    curl.my_curl_easy_setopt(handle, libcurl::kOptDebugFunction,
                             static_cast<libcurl::DebugCallback>(CheckStatusLine));
    curl.my_curl_easy_setopt(handle, libcurl::kOptWriteFunction,
                             static_cast<libcurl::WriteCallback>(WriteToFile));
    curl.my_curl_easy_setopt(handle, libcurl::kOptWriteData, static_cast<void*>(&sink));
    curl.my_curl_easy_setopt(handle, libcurl::kOptProxy, proxy);
    curl.my_curl_easy_setopt(handle, libcurl::kOptUrl, url.c_str());
    curl.my_curl_easy_setopt(handle, libcurl::kOptCaInfo, caFile);
    result.code = curl.my_curl_easy_perform(handle);
    curl.my_curl_easy_getinfo(handle, libcurl::kInfoResponseCode, &result.status);
    curl.my_curl_easy_cleanup(handle);
    if (sink.file) std::fclose(sink.file);
    return result;
}

TEST_F(Win32HttpTransfer, AnUnsignedLibraryIsNeverLoaded) {
    DLLlibcurl binding;
    EXPECT_FALSE(binding.LoadAPI(ToU16(root_)));
    EXPECT_EQ(binding.Module(), nullptr);
    EXPECT_EQ(binding.my_curl_global_init, nullptr);
    EXPECT_EQ(::GetModuleHandleW(L"libcurl.dll"), nullptr);

    // The launcher's transfer state over it stays unusable: nothing goes out, nothing is written.
    HttpTransfer transfer;
    EXPECT_FALSE(transfer.IsUsable());
    EXPECT_EQ(transfer.DownloadToFile(u"https://localhost:1/version.xml", Path16(L"version.xml")),
              static_cast<uint32_t>(libcurl::kFailedInit));
    EXPECT_EQ(ReadBytes(Path(L"version.xml")), "<missing>");
}

TEST_F(Win32HttpTransfer, SchannelDownloadsWithTheCaFileAndRefusesOtherServers) {
    UnverifiedLibcurl curl;
    ASSERT_TRUE(curl.LoadFile(Path16(L"libcurl.dll"))) << ::GetLastError();
    ASSERT_EQ(curl.my_curl_global_init(libcurl::kGlobalAll), libcurl::kOk);
    const std::string expected = ReadWholeFile(NetValue(L"SKV_NET_SITE") + L"\\package.bin");
    ASSERT_EQ(expected.size(), 300000u);

    Download good = Fetch(curl, ProductUrl(L"SKV_NET_PRODUCT_PORT", "package.bin"), Path(L"package.bin"));
    EXPECT_EQ(good.code, libcurl::kOk);
    EXPECT_EQ(good.status, 200);
    EXPECT_TRUE(HttpTransfer::statusOkSeen);
    EXPECT_EQ(ReadBytes(Path(L"package.bin")), expected);

    // A certificate for another host, signed by the same trusted CA.
    Download wrongHost = Fetch(curl, ProductUrl(L"SKV_NET_WRONG_PORT", "package.bin"), Path(L"wrong.bin"));
    EXPECT_EQ(wrongHost.code, kPeerFailedVerification);
    EXPECT_FALSE(HttpTransfer::statusOkSeen);
    EXPECT_EQ(ReadBytes(Path(L"wrong.bin")), "");

    // Without the CA file nothing is trusted.
    ASSERT_TRUE(::DeleteFileW(Path(L"curl-ca-bundle.crt").c_str()));
    Download noCa = Fetch(curl, ProductUrl(L"SKV_NET_PRODUCT_PORT", "package.bin"), Path(L"noca.bin"));
    EXPECT_TRUE(noCa.code == kCaCertBadFile || noCa.code == kPeerFailedVerification ||
                noCa.code == kSslConnectError)
        << noCa.code;
    EXPECT_EQ(ReadBytes(Path(L"noca.bin")), "");
    curl.my_curl_global_cleanup();
}

TEST_F(Win32HttpTransfer, TheDownloadGoesThroughTheProxy) {
    UnverifiedLibcurl curl;
    ASSERT_TRUE(curl.LoadFile(Path16(L"libcurl.dll"))) << ::GetLastError();
    ASSERT_EQ(curl.my_curl_global_init(libcurl::kGlobalAll), libcurl::kOk);
    const std::string proxy = "127.0.0.1:" + std::to_string(NetPort(L"SKV_NET_PROXY_PORT"));
    const std::wstring log = NetValue(L"SKV_NET_PROXY_LOG");
    const size_t logged = ReadWholeFile(log).size();

    Download viaProxy =
        Fetch(curl, ProductUrl(L"SKV_NET_PRODUCT_PORT", "version.xml"), Path(L"version.xml"), proxy.c_str());
    EXPECT_EQ(viaProxy.code, libcurl::kOk);
    EXPECT_EQ(viaProxy.status, 200);
    EXPECT_EQ(ReadBytes(Path(L"version.xml")), "<package version=\"1.62.1133\"/>\n");
    const std::string connect = "CONNECT localhost:" + std::to_string(NetPort(L"SKV_NET_PRODUCT_PORT"));
    EXPECT_NE(ReadWholeFile(log).find(connect, logged), std::string::npos)
        << ReadWholeFile(log).substr(logged);
    curl.my_curl_global_cleanup();
}

// The launcher's own path to the proxy: the user's settings name the configuration script, discovery
// runs it, and the proxy string it yields carries the download.
TEST_F(Win32HttpTransfer, TheProxyOfTheUsersScriptCarriesTheDownload) {
    ScopedUserProxySettings settings;
    ASSERT_TRUE(settings.Set(ScopedUserProxySettings::Record(
        ScopedUserProxySettings::kDirect | ScopedUserProxySettings::kUseScript, "", "",
        ProductUrl(L"SKV_NET_PRODUCT_PORT", "proxy.pac"))));
    // Wine's first script run in a process (its script engine starting) takes near the default 5 s.
    const platform::AutoProxyTuning tuning = platform::SetAutoProxyTuning({20000, u"http://wpad/wpad.dat"});
    const std::string url = ProductUrl(L"SKV_NET_PRODUCT_PORT", "version.xml");
    skvtest::LogCapture discovery;
    const std::u16string proxy = GetProxyStringForUrl(std::u16string(url.begin(), url.end()));
    platform::SetAutoProxyTuning(tuning);
    ASSERT_EQ(proxy, ToU16(L"127.0.0.1:" + std::to_wstring(NetPort(L"SKV_NET_PROXY_PORT"))))
        << discovery.Text();

    UnverifiedLibcurl curl;
    ASSERT_TRUE(curl.LoadFile(Path16(L"libcurl.dll"))) << ::GetLastError();
    ASSERT_EQ(curl.my_curl_global_init(libcurl::kGlobalAll), libcurl::kOk);
    const std::wstring log = NetValue(L"SKV_NET_PROXY_LOG");
    const size_t logged = ReadWholeFile(log).size();
    Download viaProxy = Fetch(curl, url, Path(L"version.xml"), Narrow(ToWide(proxy)).c_str());
    EXPECT_EQ(viaProxy.code, libcurl::kOk);
    EXPECT_EQ(ReadBytes(Path(L"version.xml")), "<package version=\"1.62.1133\"/>\n");
    const std::string connect = "CONNECT localhost:" + std::to_string(NetPort(L"SKV_NET_PRODUCT_PORT"));
    EXPECT_NE(ReadWholeFile(log).find(connect, logged), std::string::npos);
    curl.my_curl_global_cleanup();
}

}  // namespace
