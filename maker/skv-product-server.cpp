// skv-product-server: the product server's stand-in. Serves the files of one folder over HTTPS on
// 127.0.0.1 and prints its address once it accepts connections. Files are streamed from disk, so a
// package of any size costs the server no memory.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "maker/server/ComponentUpdateRoutes.h"
#include "maker/server/NimbraFilterService.h"
#include "platform/UniqueFd.h"

namespace {

void Usage(FILE* to) {
    std::fprintf(to,
                 "Usage: skv-product-server --cert CERT.pem --key KEY.pem --root FOLDER [--port N]\n"
                 "Serves the files under FOLDER over HTTPS on 127.0.0.1 with the server certificate\n"
                 "CERT.pem and its private key KEY.pem. --port 0 (the default) takes a free port.\n"
                 "When it accepts connections it prints one line to standard output:\n"
                 "  listening https://127.0.0.1:PORT/\n"
                 "and logs one line per request to standard error. SIGTERM or SIGINT stops it.\n"
                 "A missing file is answered with a 404 page; paths with \"..\" are refused (403).\n");
}

// The request path as a file under root, or empty when it leaves the folder.
std::string MapPath(const std::string& root, const std::string& path) {
    if (path.empty() || path[0] != '/') return {};
    size_t start = 1;
    // Looks at each segment between slashes. Only a segment that is exactly ".." is refused:
    // "/a/../b" gives an empty result, while "/a..b" passes.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string segment = path.substr(start, end - start);
        if (segment == "..") return {};
        start = end + 1;
    }
    // The path brings its own leading slash, and main strips trailing ones from root.
    return root + path;
}

// Streams the file behind fd; the descriptor is closed with the response.
void ServeFile(platform::UniqueFd fd, size_t size, httplib::Response& res) {
    // The content provider is a std::function, whose callable must be copyable, so the descriptor
    // is held through a shared pointer. It must outlive this function, since the provider runs
    // after the handler has returned.
    auto shared = std::make_shared<platform::UniqueFd>(std::move(fd));
    res.set_content_provider(
        size, "application/octet-stream", [shared](size_t offset, size_t length, httplib::DataSink& sink) {
            static thread_local char buffer[256 * 1024];
            size_t want = length < sizeof(buffer) ? length : sizeof(buffer);
            // pread takes the offset with the call, so no file position has to be kept between
            // calls. If the file was shortened after its size was taken, it returns 0 and the
            // transfer is ended.
            ssize_t got = ::pread(shared->Get(), buffer, want, static_cast<off_t>(offset));
            if (got <= 0) return false;
            return sink.write(buffer, static_cast<size_t>(got));
        });
}

void NotFound(httplib::Response& res) {
    res.status = 404;
    res.set_content("<html><body><h1>404 Not Found</h1></body></html>\n", "text/html");
}

}  // namespace

// Exit code 2 means a bad command line, 1 a setup that failed, and 0 the help text or a normal
// stop.
int main(int argc, char** argv) {
    std::string cert, key, root;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it. For an option at the
        // very end it returns false, so the chain below falls through to the usage text.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string portText;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--cert" && value(cert)) {
        } else if (arg == "--key" && value(key)) {
        } else if (arg == "--root" && value(root)) {
        } else if (arg == "--port" && value(portText)) {
            char* end = nullptr;
            long number = std::strtol(portText.c_str(), &end, 10);
            // The whole text must be a number: "80x" stops at the x and is refused. An empty text
            // needs its own test because strtol would give 0, which means a free port.
            if (portText.empty() || *end != '\0' || number < 0 || number > 65535) {
                std::fprintf(stderr, "skv-product-server: bad port %s\n", portText.c_str());
                return 2;
            }
            port = static_cast<int>(number);
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (cert.empty() || key.empty() || root.empty()) {
        Usage(stderr);
        return 2;
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    struct stat rootInfo {};
    if (::stat(root.c_str(), &rootInfo) != 0 || !S_ISDIR(rootInfo.st_mode)) {
        std::fprintf(stderr, "skv-product-server: %s is not a folder\n", root.c_str());
        return 1;
    }

    httplib::SSLServer server(cert.c_str(), key.c_str());
    if (!server.is_valid()) {
        std::fprintf(stderr, "skv-product-server: cannot use the certificate %s with the key %s\n",
                     cert.c_str(), key.c_str());
        return 1;
    }
    RegisterComponentUpdateRoutes(server, root);
    RegisterNimbraFilterRoutes(server, root);
    // Registered last because the library takes the first route that matches, and this one matches
    // every path. The captured root is a local of main, which stays in listen_after_bind while
    // requests are served.
    server.Get(".*", [&root](const httplib::Request& req, httplib::Response& res) {
        std::string file = MapPath(root, req.path);
        if (file.empty()) {
            res.status = 403;
            return;
        }
        // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file
        // check then answers 404, as it does for a folder.
        platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat info {};
        if (!fd || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            NotFound(res);
            return;
        }
        ServeFile(std::move(fd), static_cast<size_t>(info.st_size), res);
    });
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });

    // Signals are taken by one thread that stops the server; the listener never sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // New threads inherit the signal mask, so this comes before the stopper and the library's
    // workers start. A thread with the signals unblocked could be handed SIGTERM, and its default
    // action would end the process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the client has closed would otherwise kill the process; now the
    // write just fails.
    signal(SIGPIPE, SIG_IGN);

    // Binding is separate from listening so that the chosen port is known in time to be printed.
    // Both branches turn a failure into -1 for the check below.
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) port = -1;
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port < 0) {
        std::fprintf(stderr, "skv-product-server: cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
        return 1;
    }
    std::thread stopper([&server, stopSignals] {
        int signalNumber = 0;
        sigwait(&stopSignals, &signalNumber);
        server.stop();
    });
    // Destroying a joinable thread calls std::terminate, so it is detached: listening can also end
    // without a signal, with this thread still in sigwait.
    stopper.detach();

    std::printf("listening https://127.0.0.1:%d/\n", port);
    // Output to a pipe is fully buffered, so without the flush a program waiting for this line
    // would not see it while the server runs.
    std::fflush(stdout);
    // Blocks until the stopper thread calls stop.
    server.listen_after_bind();
    return 0;
}
