#include "platform/HttpsPost.h"

#include <httplib.h>
#include <openssl/x509v3.h>

#include <atomic>

#include "platform/SystemPaths.h"

namespace platform {

namespace {

std::atomic<int> gConnectMs{60000}, gSendMs{30000}, gReceiveMs{30000};

void Limit(httplib::SSLClient& client, int connectMs, int sendMs, int receiveMs) {
    client.set_connection_timeout(connectMs / 1000, (connectMs % 1000) * 1000);
    client.set_write_timeout(sendMs / 1000, (sendMs % 1000) * 1000);
    client.set_read_timeout(receiveMs / 1000, (receiveMs % 1000) * 1000);
}

}  // namespace

void SetHttpsPostTimeouts(const HttpsPostTimeouts& timeouts) {
    gConnectMs = timeouts.connectMs;
    gSendMs = timeouts.sendMs;
    gReceiveMs = timeouts.receiveMs;
}

HttpsPostTimeouts GetHttpsPostTimeouts() {
    return HttpsPostTimeouts{gConnectMs, gSendMs, gReceiveMs};
}

bool HttpsPost(const HttpsPostRequest& request, uint32_t& status) {
    if (request.host.empty()) return false;
    httplib::SSLClient client(request.host, request.port);
    client.set_ca_cert_path(SystemCaBundlePath().c_str());
    client.enable_server_certificate_verification(true);
    // The certificate must name the host itself: the library's own fall-back to the common name
    // would accept a certificate for another name.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(client.ssl_context());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, request.host.c_str()) != 1 &&
        X509_VERIFY_PARAM_set1_host(param, request.host.c_str(), 0) != 1)
        return false;
    Limit(client, gConnectMs, gSendMs, gReceiveMs);
    client.set_keep_alive(false);
    httplib::Headers headers;
    for (const auto& [name, value] : request.headers) headers.emplace(name, value);
    auto result = client.Post(request.object, headers, request.body, request.contentType);
    if (!result) return false;
    status = static_cast<uint32_t>(result->status);
    return true;
}

}  // namespace platform
