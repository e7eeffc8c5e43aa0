// skv-autoproxy: automatic proxy discovery for one address, run by the launcher as a child process so
// that it can be stopped at a deadline (libproxy's own script download has no time-out) and so that
// libproxy's configuration, which it takes from the environment, is private to it.
//
// The script is fetched here (auto-detection address first, then the configured script address) and
// evaluated by libproxy's PAC runner; a script that fails to evaluate is ERROR 12166, never DIRECT.
// One line on standard output:
//   DIRECT | PROXY host:port | SOCKS host:port | ERROR <WinHTTP error number>
#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <proxy.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/AtomicFile.h"
#include "platform/ProxySettings.h"
#include "platform/SystemPaths.h"

namespace {

constexpr size_t kScriptLimit = 1 << 20;

// libproxy answers "direct://" both for a script that says DIRECT and for one that cannot be
// evaluated. The script is therefore run with a wrapper after it that puts this proxy in front of
// every string answer: without it in front, the evaluation failed.
constexpr char kEvaluatedMark[] = "skv-evaluated.invalid:1";
std::string WithEvaluationMark(const std::string& script) {
    return script +
           "\n;(function () {\n"
           "  var find = FindProxyForURL;\n"
           "  FindProxyForURL = function (url, host) {\n"
           "    var answer = find(url, host);\n"
           "    if (typeof answer !== 'string') throw new TypeError('no answer');\n"
           "    return 'PROXY " +
           kEvaluatedMark +
           "; ' + answer;\n"
           "  };\n"
           "})();\n";
}

void Usage(FILE* to) {
    std::fprintf(
        to,
        "Usage: skv-autoproxy [--user-agent TEXT] [--timeout-ms N] [--detect URL] [--script URL] ADDRESS\n"
        "Finds the proxy for ADDRESS from a proxy auto-configuration script: the one at the\n"
        "auto-detection URL (--detect) if it can be fetched, else the one at --script.\n"
        "Prints DIRECT, PROXY host:port, SOCKS host:port or ERROR <number>.\n");
}

struct Address {
    bool secure = false;
    std::string host;  // brackets removed
    int port = 0;
    std::string path;
};

std::optional<Address> ParseAddress(std::string_view url) {
    Address out;
    if (url.rfind("http://", 0) == 0) {
        url.remove_prefix(7);
        out.port = 80;
    } else if (url.rfind("https://", 0) == 0) {
        url.remove_prefix(8);
        out.secure = true;
        out.port = 443;
    } else {
        return std::nullopt;
    }
    url = url.substr(0, url.find('#'));
    size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            portText = authority.substr(close + 2);
        }
    } else {
        size_t colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    if (out.host.empty()) return std::nullopt;
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        out.port = std::atoi(std::string(portText).c_str());
        if (out.port < 1 || out.port > 65535) return std::nullopt;
    }
    return out;
}

void Limit(httplib::ClientImpl& client, long timeoutMs) {
    time_t seconds = timeoutMs / 1000;
    time_t micros = (timeoutMs % 1000) * 1000;
    client.set_connection_timeout(seconds, micros);
    client.set_read_timeout(seconds, micros);
    client.set_write_timeout(seconds, micros);
}

// The script at url, or nothing when it cannot be fetched with status 200 within the limits.
std::optional<std::string> FetchScript(const std::string& url, const std::string& userAgent, long timeoutMs) {
    auto address = ParseAddress(url);
    if (!address) return std::nullopt;
    std::unique_ptr<httplib::ClientImpl> client;
    if (address->secure) {
        auto secure = std::make_unique<httplib::SSLClient>(address->host, address->port);
        secure->set_ca_cert_path(platform::SystemCaBundlePath().c_str());
        secure->enable_server_certificate_verification(true);
        // The certificate must name the host asked for (not merely carry it as a common name).
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(secure->ssl_context());
        if (X509_VERIFY_PARAM_set1_ip_asc(param, address->host.c_str()) != 1) {
            X509_VERIFY_PARAM_set1_host(param, address->host.c_str(), 0);
        }
        client = std::move(secure);
    } else {
        client = std::make_unique<httplib::ClientImpl>(address->host, address->port);
    }
    Limit(*client, timeoutMs);
    httplib::Headers headers = {{"User-Agent", userAgent}, {"Accept", "application/x-ns-proxy-autoconfig"}};
    std::string body;
    auto result = client->Get(
        address->path, headers, [](const httplib::Response& response) { return response.status == 200; },
        [&](const char* data, size_t length) {
            body.append(data, length);
            return body.size() <= kScriptLimit;
        });
    if (!result || result->status != 200 || body.size() > kScriptLimit) return std::nullopt;
    return body;
}

// libproxy's answer for address with the script, whose one configuration source is the environment.
std::string Evaluate(const std::string& script, const std::string& address) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/skv-pac-XXXXXX";
    platform::UniqueFd fd(mkstemp(path.data()));
    if (!fd) return "ERROR " + std::to_string(platform::kErrWinHttpInternalError);
    const std::string marked = WithEvaluationMark(script);
    bool written = platform::WriteAll(fd.Get(), marked.data(), marked.size()) && fd.Close() == 0;
    if (!written) {
        unlink(path.c_str());
        return "ERROR " + std::to_string(platform::kErrWinHttpInternalError);
    }

    for (const char* name : {"HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY", "no_proxy",
                             "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
        unsetenv(name);
    }
    setenv("http_proxy", ("pac+file://" + path).c_str(), 1);
    pxProxyFactory* factory = px_proxy_factory_new();
    char** proxies = factory ? px_proxy_factory_get_proxies(factory, address.c_str()) : nullptr;
    unlink(path.c_str());

    std::string answer = "ERROR " + std::to_string(platform::kErrWinHttpBadAutoProxyScript);
    // After the mark stands the script's own first answer; nothing after it is no answer either.
    const bool evaluated = proxies && proxies[0] && proxies[1] &&
                           std::string_view(proxies[0]) == std::string("http://") + kEvaluatedMark;
    if (evaluated) {
        std::string_view first = proxies[1];
        size_t mark = first.find("://");
        std::string_view scheme = first.substr(0, mark);
        std::string_view server = mark == std::string_view::npos ? first : first.substr(mark + 3);
        server = server.substr(0, server.find('/'));
        if (scheme == "direct" || server.empty()) {
            answer = "DIRECT";
        } else if (scheme.rfind("socks", 0) == 0) {
            answer = "SOCKS " + std::string(server);
        } else {
            answer = "PROXY " + std::string(server);
        }
    }
    px_proxy_factory_free_proxies(proxies);
    // The factory is not freed: that unloads the script engine while the engine's own threads still
    // run its code. The process ends right after the answer.
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    std::string userAgent = "skv-autoproxy", detect, script, address;
    long timeoutMs = 5000;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--user-agent" && hasValue) {
            userAgent = argv[++i];
        } else if (arg == "--timeout-ms" && hasValue) {
            timeoutMs = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--detect" && hasValue) {
            detect = argv[++i];
        } else if (arg == "--script" && hasValue) {
            script = argv[++i];
        } else if (address.empty() && !arg.starts_with("--")) {
            address = argv[i];
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (address.empty() || (detect.empty() && script.empty()) || timeoutMs <= 0) {
        Usage(stderr);
        return 2;
    }

    std::optional<std::string> body;
    uint32_t error = 0;
    if (!detect.empty()) {
        body = FetchScript(detect, userAgent, timeoutMs);
        if (!body) error = platform::kErrWinHttpAutodetectionFailed;
    }
    if (!body && !script.empty()) {
        body = FetchScript(script, userAgent, timeoutMs);
        if (!body) error = platform::kErrWinHttpUnableToDownloadScript;
    }
    std::string answer = body ? Evaluate(*body, address) : "ERROR " + std::to_string(error);
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
    // The script engine's threads are still running; the exit handlers (a leak checker's among them)
    // must not race them, so once the answer is out the process just ends.
    _exit(answer.rfind("ERROR", 0) == 0 ? 1 : 0);
}
