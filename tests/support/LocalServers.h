// Real servers on 127.0.0.1 for the transfer tests: an HTTPS server in the test process, a raw TCP
// server that answers with canned bytes, background programs (the product server, a proxy) whose
// output is watched line by line, and the TLS identity they all use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace skvtest {

// A test CA and a server certificate for 127.0.0.1 and localhost it issued, made once per process.
struct TlsServerIdentity {
    std::string caPath;    // the CA certificate (PEM): what a client trusts
    std::string certPath;  // the server certificate (PEM)
    std::string keyPath;   // its private key (PEM)
    static const TlsServerIdentity& Get();
};

// An HTTPS server on a free port of 127.0.0.1 with the test identity, serving on its own thread.
class LocalHttpsServer {
public:
    using Setup = std::function<void(httplib::SSLServer&)>;
    explicit LocalHttpsServer(const Setup& routes);
    ~LocalHttpsServer();
    int port() const { return port_; }
    std::string Url(const std::string& path) const;
    // Requests whose headers were read, whatever their route.
    int requests() const { return requests_; }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> requests_{0};
};

// A plain TCP server on 127.0.0.1: reads each request's head, writes `reply` and closes.
class RawHttpServer {
public:
    explicit RawHttpServer(std::string reply);
    ~RawHttpServer();
    int port() const { return port_; }
    std::string Url(const std::string& path) const;
    int requests() const { return requests_; }

private:
    void Serve();
    std::string reply_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A program running in the background; its standard output and error are collected line by line.
class BackgroundProcess {
public:
    BackgroundProcess(const std::string& program, const std::vector<std::string>& args);
    // SIGTERM, then waits for it.
    ~BackgroundProcess();
    bool started() const { return pid_ > 0; }
    // The first line containing text, waiting up to timeoutMs for it; empty when none came
    // (or the program ended first).
    std::string WaitForLine(const std::string& text, int timeoutMs = 10000);
    std::string WaitForLine(const std::function<bool(const std::string&)>& wanted, int timeoutMs);
    std::vector<std::string> Lines();

private:
    int pid_ = -1;
    int out_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// The maker's product server over a folder, with the test identity.
struct ProductServer {
    std::unique_ptr<BackgroundProcess> process;
    std::string base;  // "https://127.0.0.1:N/"; empty when it did not start
};
ProductServer StartProductServer(const std::string& folder);

// tinyproxy on a free port of 127.0.0.1, logging every request it carries.
class TinyProxy {
public:
    TinyProxy();
    bool ready() const { return process_ != nullptr; }
    int port() const { return port_; }
    // Waits until the proxy has logged a request line containing text; false if none comes.
    bool SawRequest(const std::string& text, int timeoutMs = 10000);
    bool SawAnyRequest() { return SawRequest("", 0); }

private:
    std::string configPath_;
    std::unique_ptr<BackgroundProcess> process_;
    int port_ = 0;
};

// A port of 127.0.0.1 that nothing listens on right now.
int FreePort();

}  // namespace skvtest
