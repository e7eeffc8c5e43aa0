// The report's POST is written here over OpenSSL rather than through an HTTP client library: the
// session has no user agent and WinHTTP adds no Accept or Connection header, while the library adds
// all three with no way to leave them out. Only the answer's status line and headers are read, as
// WinHTTP's receive does, under a size cap and one deadline for the whole exchange.
#include "platform/HttpsPost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "platform/SystemPaths.h"
#include "platform/UniqueFd.h"

namespace platform {

namespace {

std::atomic<int> gConnectMs{60000}, gSendMs{30000}, gReceiveMs{30000}, gTotalMs{120000};

int64_t NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Each wait is bounded by its own step's time-out and by what is left of the whole exchange.
class Deadline {
public:
    explicit Deadline(int totalMs) : end_(NowMs() + totalMs) {}
    int Left(int stepMs) const {
        return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(stepMs, end_ - NowMs())));
    }

private:
    int64_t end_;
};

// OpenSSL writes to the socket with write(): a server that closed its end would end the launcher
// with SIGPIPE. The signal is blocked on this thread for the exchange, and one it raised is taken
// back before the mask is restored, so the failed write is just a failed write.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlock() {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            timespec now{};
            while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_{}, old_{};
    bool wasPending_ = false;
};

bool WaitFor(int fd, short events, int timeoutMs) {
    if (timeoutMs <= 0) return false;
    pollfd wait{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&wait, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

UniqueFd Connect(const std::string& host, int port, const Deadline& deadline, int connectMs) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    for (addrinfo* at = found; at; at = at->ai_next) {
        UniqueFd fd(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol));
        if (!fd) continue;
        if (::connect(fd.Get(), at->ai_addr, at->ai_addrlen) == 0) return fd;
        if (errno != EINPROGRESS || !WaitFor(fd.Get(), POLLOUT, deadline.Left(connectMs))) continue;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
    }
    return {};
}

// Runs one non-blocking TLS call until it completes, waiting as it asks; false on failure or time-out.
template <typename Call>
bool Drive(SSL* tls, int fd, const Deadline& deadline, int stepMs, Call call, int& result) {
    for (;;) {
        ERR_clear_error();
        result = call();
        if (result > 0) return true;
        const int error = SSL_get_error(tls, result);
        short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0 || !WaitFor(fd, events, deadline.Left(stepMs))) return false;
    }
}

std::string BuildRequest(const HttpsPostRequest& request) {
    std::string head = "POST " + request.object + " HTTP/1.1\r\nHost: " + request.host;
    if (request.port != 443) head += ":" + std::to_string(request.port);
    head += "\r\n";
    for (const auto& [name, value] : request.headers) {
        // The length is always the body's own: a stale one from the caller would break the framing.
        if (strcasecmp(name.c_str(), "Content-Length") == 0 || strcasecmp(name.c_str(), "Host") == 0)
            continue;
        head += name + ": " + value + "\r\n";
    }
    if (!request.contentType.empty()) head += "Content-Type: " + request.contentType + "\r\n";
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n";
    return head + request.body;
}

// "HTTP/1.x NNN ..." at the start of the answer's head.
bool ParseStatus(const std::string& head, uint32_t& status) {
    if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head[8] != ' ') return false;
    uint32_t value = 0;
    for (int i = 9; i < 12; ++i) {
        if (head[i] < '0' || head[i] > '9') return false;
        value = value * 10 + static_cast<uint32_t>(head[i] - '0');
    }
    if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') return false;
    status = value;
    return true;
}

}  // namespace

void SetHttpsPostTimeouts(const HttpsPostTimeouts& timeouts) {
    gConnectMs = timeouts.connectMs;
    gSendMs = timeouts.sendMs;
    gReceiveMs = timeouts.receiveMs;
    gTotalMs = timeouts.totalMs;
}

HttpsPostTimeouts GetHttpsPostTimeouts() {
    return HttpsPostTimeouts{gConnectMs, gSendMs, gReceiveMs, gTotalMs};
}

bool HttpsPost(const HttpsPostRequest& request, uint32_t& status) {
    if (request.host.empty()) return false;
    const Deadline deadline(gTotalMs);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
    if (!context || SSL_CTX_load_verify_locations(context.get(), SystemCaBundlePath().c_str(), nullptr) != 1)
        return false;
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // The certificate must name the host itself, an address as an address: no common-name fall-back.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const bool isAddress = X509_VERIFY_PARAM_set1_ip_asc(param, request.host.c_str()) == 1;
    if (!isAddress && X509_VERIFY_PARAM_set1_host(param, request.host.c_str(), 0) != 1) return false;

    const SigpipeBlock noPipeSignal;
    UniqueFd fd = Connect(request.host, request.port, deadline, gConnectMs);
    if (!fd) return false;
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), &SSL_free);
    if (!tls || SSL_set_fd(tls.get(), fd.Get()) != 1) return false;
    if (!isAddress) SSL_set_tlsext_host_name(tls.get(), request.host.c_str());
    int result = 0;
    if (!Drive(
            tls.get(), fd.Get(), deadline, gConnectMs, [&] { return SSL_connect(tls.get()); }, result))
        return false;

    const std::string message = BuildRequest(request);
    for (size_t sent = 0; sent < message.size(); sent += static_cast<size_t>(result)) {
        const int chunk = static_cast<int>(std::min<size_t>(message.size() - sent, 1 << 16));
        if (!Drive(
                tls.get(), fd.Get(), deadline, gSendMs,
                [&] { return SSL_write(tls.get(), message.data() + sent, chunk); }, result))
            return false;
    }

    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > kMaxAnswerHeadBytes) return false;
        if (!Drive(
                tls.get(), fd.Get(), deadline, gReceiveMs,
                [&] { return SSL_read(tls.get(), buffer, sizeof buffer); }, result))
            return false;
        head.append(buffer, static_cast<size_t>(result));
    }
    return ParseStatus(head, status);
}

}  // namespace platform
