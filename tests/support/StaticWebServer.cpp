/*
 * Serves one folder over HTTPS from an nginx child process. The constructor fills a temporary
 * folder with the test's certificate and key, then picks a port, writes the configuration and
 * starts the program, until a worker reports its start or five attempts have failed. process_ and
 * base_ are set together on success, so ready() tells whether base() can be used. A failed attempt
 * leaves its output in startupOutput_ instead.
 */
#include "support/StaticWebServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "support/Unprivileged.h"

namespace fs = std::filesystem;

namespace skvtest {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// "daemon off" keeps nginx in the foreground, so the process the constructor started stays the
// server. The "notice" level is needed too: nginx logs the start of a worker at that level, and
// the constructor waits for that line. The five temporary paths replace built-in ones that an
// unprivileged user may be unable to write.
std::string Config(const fs::path& dir, const fs::path& folder, int port) {
    const std::string d = dir.string();
    return "daemon off;\n"
           "worker_processes 1;\n"
           "pid " +
           d +
           "/nginx.pid;\n"
           "error_log stderr notice;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "    default_type application/octet-stream;\n"
           "    log_format plain '$request_method $uri $status $body_bytes_sent';\n"
           "    access_log " +
           d +
           "/access.log plain;\n"
           "    client_body_temp_path " +
           d +
           "/tmp/body;\n"
           "    proxy_temp_path " +
           d +
           "/tmp/proxy;\n"
           "    fastcgi_temp_path " +
           d +
           "/tmp/fastcgi;\n"
           "    uwsgi_temp_path " +
           d +
           "/tmp/uwsgi;\n"
           "    scgi_temp_path " +
           d +
           "/tmp/scgi;\n"
           "    server {\n"
           "        listen 127.0.0.1:" +
           std::to_string(port) +
           " ssl;\n"
           "        ssl_certificate " +
           d +
           "/server.pem;\n"
           "        ssl_certificate_key " +
           d +
           "/server.key;\n"
           "        root " +
           folder.string() +
           ";\n"
           "        autoindex off;\n"
           "    }\n"
           "}\n";
}

}  // namespace

StaticWebServer::StaticWebServer(const fs::path& folder) {
    const TlsServerIdentity& tls = TlsServerIdentity::Get();
    // Copies, because the owner may change below and the shared originals must stay as they are.
    fs::copy_file(tls.certPath, dir_.path() / "server.pem");
    fs::copy_file(tls.keyPath, dir_.path() / "server.key");
    // nginx makes "tmp/body" and its siblings itself, but not a missing parent folder.
    fs::create_directories(dir_.path() / "tmp");
    // As root, nginx runs as the unprivileged user: its folder (and the test key) are that user's.
    std::string program = kNginx;
    std::vector<std::string> prefix;
    if (::geteuid() == 0) {
        const UserIds user = UnprivilegedUser();
        // The iterator yields what is inside the folder but not the folder itself, which therefore
        // gets its own call after the loop.
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
            (void)::chown(entry.path().c_str(), user.uid, user.gid);
        (void)::chown(dir_.path().c_str(), user.uid, user.gid);
        program = "/usr/bin/setpriv";
        // setpriv changes the user and then executes nginx in its own place, so no extra process
        // stands between the test and the server.
        prefix = {"--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
                  "--clear-groups", kNginx};
    }
    // The port is free when chosen; should another program take it first, try again.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        const int port = FreePort();
        // Written anew for each attempt, since the port is part of the text.
        WriteFile(dir_.path() / "nginx.conf", Config(dir_.path(), folder, port));
        std::vector<std::string> args = prefix;
        // "-e stderr" covers the time before the configuration is read, when nginx would otherwise
        // open its built-in error log.
        for (const std::string& arg : {std::string("-e"), std::string("stderr"), std::string("-p"),
                                       dir_.str() + "/", std::string("-c"), dir_.str() + "/nginx.conf"})
            args.push_back(arg);
        auto process = std::make_unique<BackgroundProcess>(program, args);
        // The trailing space matters: nginx logs "start worker processes" first and "start worker
        // process 123" after it, and only the second has a space after "process".
        if (process->started() && !process->WaitForLine("start worker process ").empty()) {
            process_ = std::move(process);
            base_ = "https://127.0.0.1:" + std::to_string(port) + "/";
        } else {
            // Keeps the output of the latest failed attempt only. It stays after a later success,
            // so text here does not mean that the server is down.
            startupOutput_.clear();
            for (const std::string& line : process->Lines()) startupOutput_ += line + "\n";
        }
    }
}

std::string StaticWebServer::AccessLog() const {
    return fs::exists(dir_.path() / "access.log") ? ReadFile(dir_.path() / "access.log") : "";
}

}  // namespace skvtest
