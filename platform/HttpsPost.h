// The usage-report post (WinHTTP: open, connect to port 443, a POST request with the secure flag,
// send, receive, query the status code): cpp-httplib's HTTPS client with OpenSSL here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// WinHTTP's default time-outs, which the report post keeps: 60 s to connect, 30 s to send, 30 s to
// receive. Tests shorten them.
struct HttpsPostTimeouts {
    int connectMs = 60000;
    int sendMs = 30000;
    int receiveMs = 30000;
};
void SetHttpsPostTimeouts(const HttpsPostTimeouts& timeouts);
HttpsPostTimeouts GetHttpsPostTimeouts();

struct HttpsPostRequest {
    std::string host;  // a name or an IPv4 address; the certificate must name it
    int port = 443;
    std::string object;  // path and query, beginning with "/"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType;
    std::string body;
};

// One attempt, never retried: TLS checked against the system CA bundle
// ($ROOT/etc/ssl/certs/ca-certificates.crt) and the host name, directly (no proxy). True when a
// response arrived, with its status code.
[[nodiscard]] bool HttpsPost(const HttpsPostRequest& request, uint32_t& status);

}  // namespace platform
