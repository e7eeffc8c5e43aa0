// The stand-ins' HTTPS GET with cpp-httplib and OpenSSL (StandinHttps.h).
#include "maker/libs/StandinHttps.h"

#include <httplib.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "maker/libs/StandinDeadline.h"

namespace standin {

// Fetches one path at a time over a kept-alive cpp-httplib connection. The constructor sets up
// certificate checks, time-outs, proxy and headers once, and each Get reuses them. During a Get
// the library hands the head and then the body pieces to the caller's callbacks while a watchdog
// thread bounds the total time. The outcome is worked out only after that watchdog has ended.
std::string SystemCaFile() {
    const char* root = std::getenv("SKYVANE_SYSTEM_ROOT");
    std::string base = root ? root : "";
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Trailing slashes were dropped so that a root of "/" or "/srv/" does not yield a double
    // slash; with the variable unset the path starts at "/etc".
    return base + "/etc/ssl/certs/ca-certificates.crt";
}

struct HttpsClient::Impl {
    std::unique_ptr<httplib::ClientImpl> client;
    httplib::Headers headers;
};

HttpsClient::HttpsClient(const HttpsAddress& address, const HttpsSettings& settings)
    : impl_(std::make_unique<Impl>()) {
    if (address.secure) {
        auto secure = std::make_unique<httplib::SSLClient>(address.host, address.port);
        if (!settings.caFile.empty()) secure->set_ca_cert_path(settings.caFile.c_str());
        secure->enable_server_certificate_verification(true);
        // The certificate must name the host asked for, not merely carry it as a common name.
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(secure->ssl_context());
        // The call returns 1 only when the host is a literal IP address. Any other text is set as
        // a host name, so exactly one kind of match is asked for.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, address.host.c_str()) != 1)
            X509_VERIFY_PARAM_set1_host(param, address.host.c_str(), 0);
        impl_->client = std::move(secure);
    } else {
        impl_->client = std::make_unique<httplib::ClientImpl>(address.host, address.port);
    }
    httplib::ClientImpl& client = *impl_->client;
    // The library wants seconds and microseconds apart: 10,500 ms becomes 10 s and 500,000 us.
    auto split = [](std::chrono::milliseconds time, auto set) {
        set(static_cast<time_t>(time.count() / 1000), static_cast<time_t>((time.count() % 1000) * 1000));
    };
    client.set_keep_alive(true);
    split(settings.connectTimeout, [&](time_t s, time_t us) { client.set_connection_timeout(s, us); });
    split(settings.readTimeout, [&](time_t s, time_t us) { client.set_read_timeout(s, us); });
    // Writes share the read time-out; the settings have none of their own.
    split(settings.readTimeout, [&](time_t s, time_t us) { client.set_write_timeout(s, us); });
    if (!settings.proxyHost.empty()) {
        client.set_proxy(settings.proxyHost, settings.proxyPort);
        if (!settings.proxyUser.empty())
            client.set_proxy_basic_auth(settings.proxyUser, settings.proxyPassword);
    }
    if (!settings.userAgent.empty()) impl_->headers.emplace("User-Agent", settings.userAgent);
}

HttpsClient::~HttpsClient() = default;

HttpsOutcome HttpsClient::Get(const std::string& path, std::chrono::milliseconds limit,
                              const HttpsHeadFn& onHead, const HttpsBodyFn& onBody) {
    HttpsOutcome outcome;
    bool stopped = false;
    // It must exist before the request starts, because its constructor installs the hook that
    // reports newly opened sockets.
    RequestDeadline deadline(*impl_->client);
    deadline.Arm(limit);
    auto result = impl_->client->Get(
        path, impl_->headers,
        [&](const httplib::Response& response) {
            outcome.status = response.status;
            stopped = !onHead(response.status, response.get_header_value("Content-Length"));
            return !stopped;
        },
        [&](const char* data, size_t size) {
            stopped = !onBody(data, size);
            return !stopped;
        });
    // The order of these tests matters. A socket shut down by the watchdog and a callback
    // returning false both surface as a failed result, so each is recognised before the library's
    // own error is looked at.
    if (deadline.Disarm()) {
        outcome.failure = HttpsFailure::kDeadline;
        outcome.clientError = static_cast<uint32_t>(httplib::Error::Read);
    } else if (stopped) {
        outcome.failure = HttpsFailure::kStopped;
    } else if (!result) {
        outcome.clientError = static_cast<uint32_t>(result.error());
        outcome.failure = result.error() == httplib::Error::SSLServerVerification ? HttpsFailure::kCertificate
                                                                                  : HttpsFailure::kTransfer;
    }
    return outcome;
}

}  // namespace standin
