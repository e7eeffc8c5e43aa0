// The usage report's POST through WinHTTP against the native report receiver (tests/win32/
// net-fixture.sh): what arrives, the certificate check and the exchange's deadline.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "Win32NetSupport.h"
#include "common/QLXUtility.h"
#include "platform/HttpPlatform.h"
#include "platform/HttpsPost.h"

namespace {

using namespace win32test;

const auto* const kTrustedCa = ::testing::AddGlobalTestEnvironment(new TrustedTestCa);

// WinHTTP's failures: the server's certificate refused (Windows) and the TLS channel broken (what
// Wine 8 reports for the same refusal).
constexpr DWORD kSecureFailure = 12175;
constexpr DWORD kSecureChannelError = 12157;

platform::HttpsPostRequest Report(int port, const std::string& body) {
    platform::HttpsPostRequest request;
    request.host = "localhost";
    request.port = port;
    request.object = "/qlx/event?from=win32";
    // A stale length from the caller must not reach the wire.
    request.headers = {{"X-QLX-Product", "Orrim_QLXv2"}, {"Content-Length", "1"}};
    request.contentType = "application/json";
    request.body = body;
    return request;
}

class Win32HttpsPost : public ::testing::Test {
protected:
    void SetUp() override { saved_ = platform::GetHttpsPostTimeouts(); }
    void TearDown() override { platform::SetHttpsPostTimeouts(saved_); }
    platform::HttpsPostTimeouts saved_;
};

TEST(Win32HttpPlatform, WinHttpSupportsThePlatform) {
    EXPECT_TRUE(platform::HttpPlatformSupported());
}

TEST_F(Win32HttpsPost, TheReceiverGetsTheExactReportWithoutUserAgent) {
    const std::string body =
        BuildQLXReport(GetQLXHeader(u""), u"SilentUpdateResult", u"536870912", 1700000000);
    const std::wstring reports = NetValue(L"SKV_NET_REPORTS");
    const std::string before = ReadWholeFile(reports);
    uint32_t status = 0;
    ASSERT_TRUE(platform::HttpsPost(Report(NetPort(L"SKV_NET_RECEIVER_PORT"), body), status))
        << ::GetLastError();
    EXPECT_EQ(status, 200u);
    const std::string received = ReadWholeFile(reports).substr(before.size());
    EXPECT_EQ(received,
              "POST /qlx/event?from=win32\n"
              "X-QLX-Product: Orrim_QLXv2\n"
              "Content-Type: application/json\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\n" + body);
}

TEST_F(Win32HttpsPost, ACertificateForAnotherHostIsRefused) {
    const std::wstring reports = NetValue(L"SKV_NET_REPORTS");
    const std::string before = ReadWholeFile(reports);
    uint32_t status = 7;
    EXPECT_FALSE(platform::HttpsPost(Report(NetPort(L"SKV_NET_WRONG_PORT"), "{}\n"), status));
    const DWORD error = ::GetLastError();
    EXPECT_EQ(error, RunningUnderWine() ? kSecureChannelError : kSecureFailure);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(ReadWholeFile(reports), before);
}

// A server that takes the connection and never answers: the post gives up at the whole exchange's
// deadline although every single wait is still within its own time-out.
TEST_F(Win32HttpsPost, AServerThatNeverAnswersEndsAtTheDeadline) {
    WSADATA data{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    int length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    platform::SetHttpsPostTimeouts({60000, 30000, 30000, 500});
    uint32_t status = 7;
    const ULONGLONG start = ::GetTickCount64();
    EXPECT_FALSE(platform::HttpsPost(Report(ntohs(address.sin_port), "{}\n"), status));
    EXPECT_EQ(::GetLastError(), 12002u);  // ERROR_WINHTTP_TIMEOUT
    EXPECT_LT(::GetTickCount64() - start, 20000u);
    EXPECT_EQ(status, 0u);
    ::closesocket(listener);
    ::WSACleanup();
}

TEST_F(Win32HttpsPost, AnEmptyHostIsRefusedWithoutANetworkCall) {
    uint32_t status = 7;
    platform::HttpsPostRequest request = Report(443, "{}\n");
    request.host.clear();
    EXPECT_FALSE(platform::HttpsPost(request, status));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(status, 0u);
}

}  // namespace
