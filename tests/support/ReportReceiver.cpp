/*
 * Accepts TLS connections one at a time on a background thread, records each request whose head
 * arrived complete, then answers as the mode says. The constructor opens the listener and a wake
 * pipe before it starts the thread; the destructor writes one byte to that pipe and joins. Nothing
 * reads that byte, so it stays visible to every later poll, both in the accept loop and in the
 * modes that hold a connection open. The request list is guarded by a mutex, as tests read it
 * while the thread runs.
 */
#include "support/ReportReceiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/LocalServers.h"

namespace skvtest {

namespace {

// Folds ASCII letters only, independent of the locale, which is enough for comparing header names.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

// Skips the request line by starting at the first CRLF. "GET / HTTP/1.1\r\nHost: a\r\nX: b" gives
// "Host: a" and "X: b": the last line has no CRLF after it, so the search returns npos, which
// takes the rest and ends the loop.
std::vector<std::string> HeaderLines(const std::string& head) {
    std::vector<std::string> lines;
    size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        size_t end = head.find("\r\n", start);
        lines.push_back(head.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end;
    }
    return lines;
}

}  // namespace

ReportReceiver::ReportReceiver(Mode mode, const std::string& address, int port) : mode_(mode) {
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int yes = 1;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    int wake[2];
    if (!listener || ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(listener.Get(), 8) != 0 || ::pipe2(wake, O_CLOEXEC) != 0)
        return;
    // The members are filled only once every call has succeeded, and before the thread that uses
    // them starts. An invalid listener_ therefore also tells the destructor that there is no
    // thread to join.
    wakeRead_.Reset(wake[0]);
    wakeWrite_.Reset(wake[1]);
    listener_ = std::move(listener);
    thread_ = std::thread([this] { Serve(); });
}

ReportReceiver::~ReportReceiver() {
    if (!listener_) return;
    char byte = 0;
    (void)!::write(wakeWrite_.Get(), &byte, 1);
    thread_.join();
}

// Returns a copy, so a test can walk it while Serve adds more.
std::vector<ReportReceiver::Request> ReportReceiver::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string ReportReceiver::Header(const std::string& head, const std::string& name) {
    for (const std::string& line : HeaderLines(head)) {
        size_t colon = line.find(':');
        if (colon != std::string::npos && Lower(line.substr(0, colon)) == Lower(name)) {
            size_t value = line.find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    return {};
}

// A header sent twice counts 2 here, where Header would show only its first value.
int ReportReceiver::Count(const std::string& head, const std::string& name) {
    int count = 0;
    for (const std::string& line : HeaderLines(head)) {
        size_t colon = line.find(':');
        if (colon != std::string::npos && Lower(line.substr(0, colon)) == Lower(name)) ++count;
    }
    return count;
}

void ReportReceiver::Serve() {
    ::signal(SIGPIPE, SIG_IGN);  // a client that stopped reading is a failed write, not the test's end
    const TlsServerIdentity& identity = TlsServerIdentity::Get();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context, identity.certPath.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context, identity.keyPath.c_str(), SSL_FILETYPE_PEM);
    for (;;) {
        pollfd waits[2] = {{listener_.Get(), POLLIN, 0}, {wakeRead_.Get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) continue;
        // Checked before accepting, so the end wins over a client still waiting in the queue.
        if (waits[1].revents) break;
        platform::UniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        // Counted before the handshake: a client that rejects the certificate adds a connection
        // but no request.
        ++connections_;
        SSL* tls = SSL_new(context);
        SSL_set_fd(tls, client.Get());
        if (SSL_accept(tls) == 1) {
            std::string data;
            size_t headEnd = std::string::npos;
            size_t wanted = std::string::npos;
            char buffer[4096];
            // wanted stays npos until the head is complete. With headEnd at 100 and a
            // Content-Length of 20 it becomes 124, and reading stops there.
            while (wanted == std::string::npos || data.size() < wanted) {
                int n = SSL_read(tls, buffer, sizeof buffer);
                if (n <= 0) break;
                data.append(buffer, static_cast<size_t>(n));
                // Searches all the data so far, since the blank line may be split between two
                // reads.
                if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
                    std::string length = Header(data.substr(0, headEnd), "Content-Length");
                    wanted = headEnd + 4 + (length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10));
                }
            }
            // Recorded before any answer is sent, so a client that has its reply can already find
            // its request in Requests(). A body cut short is still kept.
            if (headEnd != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(Request{data.substr(0, headEnd), data.substr(headEnd + 4)});
            }
            if (mode_ == Mode::Answer200) {
                const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                SSL_write(tls, reply, sizeof reply - 1);
            } else if (mode_ == Mode::Garbage) {
                const char reply[] = "\x01\x02 not an answer at all\r\n\r\n";
                SSL_write(tls, reply, sizeof reply - 1);
            } else if (mode_ == Mode::EndlessHead) {
                // Header lines until the client stops reading (or the receiver ends).
                const std::string start = "HTTP/1.1 200 OK\r\n",
                                  line = "X-Padding: " + std::string(1000, 'p') + "\r\n";
                bool open = SSL_write(tls, start.data(), static_cast<int>(start.size())) > 0;
                // Each line is 1013 bytes, so the cap stops at about 101 MB if the client keeps
                // reading.
                for (int lines = 0; open && lines < 100000; ++lines) {
                    pollfd wake{wakeRead_.Get(), POLLIN, 0};
                    // A zero time-out only peeks at the wake pipe and does not slow the flood.
                    if (::poll(&wake, 1, 0) > 0) break;
                    open = SSL_write(tls, line.data(), static_cast<int>(line.size())) > 0;
                }
            } else if (mode_ == Mode::Trickle) {
                // One byte of a never-ending header every 100 ms: each read succeeds well within its
                // time-out.
                const std::string start = "HTTP/1.1 200 OK\r\nX-Slow: ";
                bool open = SSL_write(tls, start.data(), static_cast<int>(start.size())) > 0;
                while (open) {
                    pollfd wake{wakeRead_.Get(), POLLIN, 0};
                    if (::poll(&wake, 1, 100) != 0) break;  // the pace, and the receiver's end
                    open = SSL_write(tls, "s", 1) > 0;
                }
            } else if (mode_ == Mode::Silent) {
                // Holds the connection open until the receiver ends.
                pollfd wake{wakeRead_.Get(), POLLIN, 0};
                ::poll(&wake, 1, -1);
            }
            // Mode::Close matches no branch above and arrives here with nothing sent.
            SSL_shutdown(tls);
        }
        SSL_free(tls);
        // A Silent receiver takes a single connection, then its thread ends.
        if (mode_ == Mode::Silent) break;
    }
    SSL_CTX_free(context);
}

}  // namespace skvtest
