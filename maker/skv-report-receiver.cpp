// skv-report-receiver: the usage-report service's stand-in for the demo. Accepts HTTPS POSTs on
// 127.0.0.1 (port 443 by default, where the launcher posts its reports), appends each request's
// path, X-QLX-Product and Content-Length headers (and a User-Agent header when one came) and body to
// OUT, answers 200 and prints one line per report to standard error.
#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

// Parses the options, sets up an HTTPS server and then blocks in its accept loop until a stop
// signal ends it. Each POST runs the handler, which shares nothing with the rest of main but the
// output path. Signals are blocked before any thread starts, binding comes before the "listening"
// line, and a separate thread turns SIGTERM or SIGINT into a normal return with exit code 0.
int main(int argc, char** argv) {
    std::string cert, key, out;
    int port = 443;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf(
                "Usage: skv-report-receiver --cert CERT.pem --key KEY.pem --out FILE [--port N]\n"
                "Receives usage reports (HTTPS POST) on 127.0.0.1:N (443 by default), appends each one\n"
                "(path, headers, body) to FILE and answers 200. --port 0 takes a free port. Prints\n"
                "\"listening https://127.0.0.1:N/\"\n"
                "once it accepts connections; SIGTERM or SIGINT stops it.\n");
            return 0;
        }
        // Checked before the option's name is looked at, so an unknown option in last place is
        // also reported as needing a value.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "skv-report-receiver: %s needs a value\n", arg.c_str());
            return 2;
        }
        std::string value = argv[++i];
        if (arg == "--cert")
            cert = value;
        else if (arg == "--key")
            key = value;
        else if (arg == "--out")
            out = value;
        else if (arg == "--port")
            port = std::atoi(value.c_str());
        else {
            std::fprintf(stderr, "skv-report-receiver: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    if (cert.empty() || key.empty() || out.empty() || port < 0 || port > 65535) {
        std::fprintf(stderr, "skv-report-receiver: --cert, --key and --out are required (see --help)\n");
        return 2;
    }
    httplib::SSLServer server(cert.c_str(), key.c_str());
    if (!server.is_valid()) {
        std::fprintf(stderr, "skv-report-receiver: cannot use %s with %s\n", cert.c_str(), key.c_str());
        return 1;
    }
    // The pattern matches every path. The stream is local to the handler, so it is closed, and its
    // buffer flushed, before httplib sends the answer.
    server.Post(".*", [&out](const httplib::Request& req, httplib::Response& res) {
        std::ofstream file(out, std::ios::app);
        file << "POST " << req.target << "\n"
             << "X-QLX-Product: " << req.get_header_value("X-QLX-Product") << "\n"
             << "Content-Type: " << req.get_header_value("Content-Type") << "\n"
             << "Content-Length: " << req.get_header_value("Content-Length") << "\n";
        if (req.has_header("User-Agent"))
            file << "User-Agent: " << req.get_header_value("User-Agent") << "\n";
        // Written byte for byte with no newline added, so the next record's "POST" follows the
        // body directly.
        file << req.body;
        std::fprintf(stderr, "report %s (%zu bytes)\n", req.target.c_str(), req.body.size());
        res.set_content("ok", "text/plain");
    });
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Threads inherit this mask, so it must be set before the server creates its workers;
    // otherwise a signal could end the process instead of waiting for sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the client has closed would otherwise kill the process.
    signal(SIGPIPE, SIG_IGN);
    // With port 0 the assignment keeps the port the system chose, which the "listening" line then
    // prints.
    const bool bound = port == 0 ? (port = server.bind_to_any_port("127.0.0.1")) > 0
                                 : server.bind_to_port("127.0.0.1", port);
    if (!bound) {
        std::fprintf(stderr, "skv-report-receiver: cannot listen on 127.0.0.1:%d: %s\n", port,
                     std::strerror(errno));
        return 1;
    }
    // Stopping the server makes listen_after_bind return in main.
    std::thread([&server, stopSignals] {
        int signalNumber = 0;
        sigwait(&stopSignals, &signalNumber);
        server.stop();
    }).detach();
    std::printf("listening https://127.0.0.1:%d/\n", port);
    // Standard output is fully buffered when it is a pipe, so a waiting parent would not see the
    // line without this.
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
