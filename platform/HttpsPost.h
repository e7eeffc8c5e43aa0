// The usage-report post (WinHTTP: open, connect to port 443, a POST request with the secure flag,
// send, receive, query the status code): HTTP/1.1 written over an OpenSSL connection on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// WinHTTP's default time-outs, which the report post keeps: 60 s to connect, 30 s to send, 30 s to
// receive, each per wait; and one deadline for the whole exchange, their sum, so that a server that
// trickles a byte within each time-out cannot hold the run. Tests shorten them.
struct HttpsPostTimeouts {
    int connectMs = 60000;
    int sendMs = 30000;
    int receiveMs = 30000;
    int totalMs = 120000;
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

// An answer's status line and headers larger than this are no answer of the report service.
inline constexpr size_t kMaxAnswerHeadBytes = 16 * 1024;

// One attempt, never retried: TLS checked against the system's roots (Linux: the CA bundle
// $ROOT/etc/ssl/certs/ca-certificates.crt) and the host name; on Linux directly (no proxy), on
// Windows through WinHTTP's own proxy configuration. The request
// carries Host, the given headers, Content-Type and Content-Length, nothing else (no user agent, no
// Accept, no Connection). True when an answer's head arrived within the cap and the deadline, with
// its status code; the body is not read.
[[nodiscard]] bool HttpsPost(const HttpsPostRequest& request, uint32_t& status);

}  // namespace platform
