// An overall deadline for the stand-ins' transfers. The client's read time-out only bounds the wait
// for the next byte: a server that sends one byte within each time-out would hold a request for ever.
// A watchdog shuts the connection's socket down when the time is up; the blocked read then fails.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class RequestDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // Every socket the client opens from now on is watched (reconnects included).
    explicit RequestDeadline(httplib::ClientImpl& client) : client_(client) {
        client_.set_socket_options([this](socket_t sock) {
            socket_.store(sock);
            if (expired_.load()) ::shutdown(sock, SHUT_RDWR);
        });
    }
    ~RequestDeadline() {
        Disarm();
        client_.set_socket_options(nullptr);
    }
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    // Starts the clock for one request on the client's current (kept-alive) socket or the next one.
    void Arm(std::chrono::milliseconds limit) {
        Disarm();
        expired_ = false;
        socket_.store(client_.socket());
        stop_ = false;
        const Clock::time_point end = Clock::now() + limit;
        watchdog_ = std::thread([this, end] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_until(lock, end, [this] { return stop_; })) return;
            expired_ = true;
            socket_t sock = socket_.load();
            if (sock != INVALID_SOCKET) ::shutdown(sock, SHUT_RDWR);
        });
    }
    // Ends the watch; true when the request ran out of time.
    bool Disarm() {
        if (watchdog_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stop_ = true;
            }
            wake_.notify_all();
            watchdog_.join();
        }
        return expired_.load();
    }
    bool Expired() const { return expired_.load(); }

private:
    httplib::ClientImpl& client_;
    std::atomic<socket_t> socket_{INVALID_SOCKET};
    std::atomic<bool> expired_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread watchdog_;
};
