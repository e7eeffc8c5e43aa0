// A usage-report receiver: a TLS server on 127.0.0.1 (port 443 inside a private network namespace)
// with the test identity, written on OpenSSL directly so that it can also misbehave: answer garbage,
// close the connection, never answer, answer with headers that never end, or trickle its answer a
// byte at a time.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

namespace skvtest {

class ReportReceiver {
public:
    enum class Mode { Answer200, Garbage, Close, Silent, EndlessHead, Trickle };
    struct Request {
        std::string head;  // request line and headers, CRLF-separated, without the blank line
        std::string body;
    };

    // Listens on address:port; started() is false when the port could not be bound.
    ReportReceiver(Mode mode, const std::string& address = "127.0.0.1", int port = 443);
    ~ReportReceiver();
    bool started() const { return listener_.Valid(); }
    int connections() const { return connections_; }
    std::vector<Request> Requests();

    // The value of a header in a head, empty when absent; Count gives how often it appears.
    static std::string Header(const std::string& head, const std::string& name);
    static int Count(const std::string& head, const std::string& name);

private:
    void Serve();
    Mode mode_;
    platform::UniqueFd listener_;
    platform::UniqueFd wakeRead_, wakeWrite_;
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace skvtest
