// The stand-ins' HTTP(S) GET. They are loaded into a launcher that already holds the deployment's
// "libcurl.dll" and must not bring a second one, so each system gets its own client: cpp-httplib
// with OpenSSL on Linux (StandinHttps.cpp), WinHTTP on Windows (StandinHttpsWin32.cpp). Both check
// the server's certificate for the host asked for, against the deployment's CA file when one is
// given, and end every request within its overall deadline whatever the server trickles.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace standin {

struct HttpsAddress {
    bool secure = true;
    std::string host;
    int port = 443;
};

struct HttpsSettings {
    // A PEM file: the server's chain must end in one of its certificates. Empty: the system's roots.
    std::string caFile;
    std::chrono::milliseconds connectTimeout{10'000};
    // The longest wait for the next piece of an answer (the overall bound is the request's deadline).
    std::chrono::milliseconds readTimeout{30'000};
    std::string proxyHost;  // empty: no proxy
    int proxyPort = 0;
    std::string proxyUser;  // basic authentication at the proxy when not empty
    std::string proxyPassword;
    std::string userAgent;  // sent when not empty
};

enum class HttpsFailure {
    kNone,         // the whole answer was read
    kStopped,      // a callback asked to stop
    kDeadline,     // the overall deadline passed
    kCertificate,  // the server's certificate was refused
    kTransfer,     // no connection, or the answer broke off
};

struct HttpsOutcome {
    HttpsFailure failure = HttpsFailure::kNone;
    int status = 0;            // the answer's status; 0 when none came
    uint32_t clientError = 0;  // the client library's own number for a failure (for detail codes)
};

// The system's trust anchors as a CA file: Linux's bundle under $SKYVANE_SYSTEM_ROOT; empty on
// Windows, where the system's certificate store is used.
std::string SystemCaFile();

// Called once with the status and the Content-Length text (empty when absent); false stops before the body.
using HttpsHeadFn = std::function<bool(int status, const std::string& contentLength)>;
// Called for each piece of the body; false stops the transfer.
using HttpsBodyFn = std::function<bool(const char* data, size_t size)>;

// One server's connection, kept alive across requests.
class HttpsClient {
public:
    HttpsClient(const HttpsAddress& address, const HttpsSettings& settings);
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    HttpsOutcome Get(const std::string& path, std::chrono::milliseconds deadline, const HttpsHeadFn& onHead,
                     const HttpsBodyFn& onBody);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace standin
