#include "support/LocalServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "support/ProcessRunner.h"
#include "support/TestSupport.h"

extern char** environ;

namespace skvtest {

namespace {

// Setup failures are thrown, so a test stops at the step that failed and doesn't go on with a
// half-made server.
void Require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(std::string("local servers: ") + what);
}

// Without an issuer this makes a self-signed CA; with one, a server certificate signed by
// issuerKey. The caller frees the result.
X509* MakeCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Starting an hour in the past keeps the certificate valid under small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(certificate, key);
    const bool ca = issuer == nullptr;
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
        {NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment"},
        {NID_subject_key_identifier, "hash"},
        {NID_ext_key_usage, ca ? nullptr : "serverAuth"},
        {NID_subject_alt_name, ca ? nullptr : "IP:127.0.0.1,DNS:localhost"},
    };
    for (const auto& [nid, value] : extensions) {
        if (!value) continue;
        X509V3_CTX context;
        X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        // The certificate takes its own copy, so the extension is freed right after.
        Require(extension && X509_add_ext(certificate, extension, -1), "certificate extension");
        X509_EXTENSION_free(extension);
    }
    // Signing follows the last extension because the signature covers them all.
    Require(X509_sign(certificate, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "certificate signature");
    return certificate;
}

// Writes one object: the certificate if there is one, otherwise the key, unencrypted. The file is
// closed before the result is checked, so a failed write doesn't leave it open.
void WritePem(const std::string& path, X509* certificate, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "wb");
    Require(file != nullptr, "PEM file");
    bool ok = certificate ? PEM_write_X509(file, certificate) == 1
                          : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    Require(ok, "PEM write");
}

// The port stays 0 in the address, so the system picks a free one and getsockname reads it back.
// The socket is already listening on return, and clients that connect before the first accept wait
// in the queue.
int ListenOnLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    Require(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 16) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0,
            "listen on 127.0.0.1");
    port = ntohs(address.sin_port);
    return fd;
}

std::string LoopbackUrl(const char* scheme, int port, const std::string& path) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

const TlsServerIdentity& TlsServerIdentity::Get() {
    // Declared before identity, so it is destroyed after it, and the PEM paths stay usable until
    // the program ends.
    static TempDir folder;
    // A static initialiser runs once even if several threads call at the same time. If it throws,
    // the next call tries again.
    static const TlsServerIdentity identity = [] {
        TlsServerIdentity made;
        made.caPath = (folder.path() / "ca.pem").string();
        made.certPath = (folder.path() / "server.pem").string();
        made.keyPath = (folder.path() / "server.key").string();
        EVP_PKEY* caKey = EVP_EC_gen("P-256");
        EVP_PKEY* serverKey = EVP_EC_gen("P-256");
        Require(caKey && serverKey, "key generation");
        X509* ca = MakeCertificate("Skyvane Test Server CA", caKey, nullptr, nullptr, 1);
        // Signed with the CA's key, so a client that trusts ca.pem accepts this server.
        X509* server = MakeCertificate("127.0.0.1", serverKey, ca, caKey, 2);
        WritePem(made.caPath, ca, nullptr);
        WritePem(made.certPath, server, nullptr);
        WritePem(made.keyPath, nullptr, serverKey);
        // The PEM files now hold all that is needed, so the OpenSSL objects can go.
        X509_free(server);
        X509_free(ca);
        EVP_PKEY_free(serverKey);
        EVP_PKEY_free(caKey);
        return made;
    }();
    return identity;
}

// ---- LocalHttpsServer ----

LocalHttpsServer::LocalHttpsServer(const Setup& routes) {
    const TlsServerIdentity& identity = TlsServerIdentity::Get();
    server_ = std::make_unique<httplib::SSLServer>(identity.certPath.c_str(), identity.keyPath.c_str());
    Require(server_->is_valid(), "HTTPS server identity");
    // Runs ahead of routing, so requests without a matching route are counted too. Unhandled
    // passes the request on to the routes.
    server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
        ++requests_;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    routes(*server_);
    // Binding is separate from listening so that port_ is set before the thread starts and Url
    // works straight away.
    port_ = server_->bind_to_any_port("127.0.0.1");
    Require(port_ > 0, "HTTPS server port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is lost on a server that has not started running yet.
    while (!server_->is_running()) std::this_thread::yield();
}

LocalHttpsServer::~LocalHttpsServer() {
    // stop() makes listen_after_bind return, which lets the join finish. The server object must
    // outlive that thread.
    server_->stop();
    thread_.join();
}

std::string LocalHttpsServer::Url(const std::string& path) const {
    return LoopbackUrl("https", port_, path);
}

// ---- RawHttpServer ----

RawHttpServer::RawHttpServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ListenOnLoopback(port_);
    // The pipe exists to wake the serving thread, which otherwise waits in poll without a time
    // limit.
    Require(::pipe2(wake_, O_CLOEXEC) == 0, "pipe");
    thread_ = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer() {
    // One byte in the pipe ends Serve. The descriptors are closed only after the join because the
    // thread still uses them until then.
    char stop = 1;
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string RawHttpServer::Url(const std::string& path) const {
    return LoopbackUrl("http", port_, path);
}

// Handles one client at a time and gives each the same bytes, whatever it asked for.
void RawHttpServer::Serve() {
    for (;;) {
        pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The wake pipe is looked at before the listener, so a stop wins over a client that is
        // waiting.
        if (::poll(watched, 2, -1) < 0 || watched[1].revents) return;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string head;
        char buffer[4096];
        // Reads up to the blank line that ends the headers and doesn't wait for a body. The search
        // covers all that has arrived, so an end mark split over two reads is still found.
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            head.append(buffer, static_cast<size_t>(got));
        }
        // Counted before the reply goes out, so a client that has its answer is already in the
        // count. A connection closed before its headers were complete counts too.
        ++requests_;
        (void)!::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
    }
}

// ---- BackgroundProcess ----

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args) {
    int pipeFd[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child. The copies made as
    // descriptors 1 and 2 don't inherit that flag, so its standard output and error both arrive
    // here.
    Require(::pipe2(pipeFd, O_CLOEXEC) == 0, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A name without a slash, such as "tinyproxy", is looked up in PATH. A failed start is kept as
    // pid -1; the reader then meets the end of the pipe at once and sets ended_.
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFd[1]);
    pid_ = pid;
    out_ = pipeFd[0];
    reader_ = std::thread([this] {
        // Holds an unfinished line between reads: "ab\ncd" stores "ab" and keeps "cd" until its
        // line feed comes.
        std::string pending;
        char buffer[4096];
        for (ssize_t got; (got = ::read(out_, buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, static_cast<size_t>(got));
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                lines_.push_back(pending.substr(0, end));
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Output that ends without a line feed still yields its last line.
        if (!pending.empty()) lines_.push_back(pending);
        // Set under the lock and then announced, so a waiter doesn't sit out its full timeout
        // after the output has ended.
        ended_ = true;
        changed_.notify_all();
    });
}

// Asks the process to end and reaps it. The reader stops when the last writer closes the pipe, so
// the join comes after that and closing out_ comes last.
BackgroundProcess::~BackgroundProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    reader_.join();
    ::close(out_);
}

std::string BackgroundProcess::WaitForLine(const std::string& text, int timeoutMs) {
    return WaitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; },
                       timeoutMs);
}

// The predicate runs with mutex_ held, so it must not call Lines or WaitForLine on this object. An
// empty result means a timeout or the end of the output without a match.
std::string BackgroundProcess::WaitForLine(const std::function<bool(const std::string&)>& wanted,
                                           int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    auto seen = [&] {
        // Each wake-up searches from the first line again, so a line printed before the call is
        // found as well.
        for (const std::string& line : lines_)
            if (wanted(line)) {
                found = line;
                return true;
            }
        return ended_;
    };
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), seen);
    return found;
}

std::vector<std::string> BackgroundProcess::Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

// ---- TinyProxy ----

ProductServer StartProductServer(const std::string& folder) {
    const TlsServerIdentity& tls = TlsServerIdentity::Get();
    ProductServer server;
    server.process = std::make_unique<BackgroundProcess>(
        BuiltProgram("skv-product-server"),
        std::vector<std::string>{"--cert", tls.certPath, "--key", tls.keyPath, "--root", folder});
    std::string line = server.process->WaitForLine("listening https://127.0.0.1:");
    // Cuts the line down to the address it ends with. Without such a line base stays empty, which
    // is how callers see that the server didn't come up.
    if (!line.empty()) server.base = line.substr(line.find("https://"));
    return server;
}

// The port is released again before it is returned, so the caller must be ready for another
// program to take it.
int FreePort() {
    int port = 0;
    ::close(ListenOnLoopback(port));
    return port;
}

TinyProxy::TinyProxy() {
    static TempDir folder;
    static int counter = 0;
    // The counter gives every proxy in this program its own configuration file.
    configPath_ = (folder.path() / ("tinyproxy-" + std::to_string(++counter) + ".conf")).string();
    // The port is free when chosen; should another program take it first, try again.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = FreePort();
        WriteFile(configPath_, "Port " + std::to_string(port_) +
                                   "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 16\n");
        // With -d tinyproxy stays in the foreground, so the stored pid is the proxy itself and its
        // log reaches the pipe.
        auto process = std::make_unique<BackgroundProcess>("tinyproxy",
                                                           std::vector<std::string>{"-d", "-c", configPath_});
        // A try that fails is stopped as process goes out of scope, before the next port is
        // picked. After five failures process_ stays null.
        if (process->started() && !process->WaitForLine("Accepting connections").empty())
            process_ = std::move(process);
    }
}

// Both parts must be on one log line, so text that turns up in other kinds of log line doesn't
// count as a request.
bool TinyProxy::SawRequest(const std::string& text, int timeoutMs) {
    if (!process_) return false;
    auto request = [&](const std::string& line) {
        return line.find("Request (file descriptor") != std::string::npos &&
               line.find(text) != std::string::npos;
    };
    return !process_->WaitForLine(request, timeoutMs).empty();
}

}  // namespace skvtest
