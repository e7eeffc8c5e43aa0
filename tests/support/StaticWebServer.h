// nginx, Debian's build, serving one folder as plain static files over HTTPS on 127.0.0.1: what a
// maker's own web server or content-delivery network does with a folder skv-publish wrote. The test
// starts it with its own configuration, pid, temporary and log paths, as an unprivileged user (the
// user "nobody" when the suite runs as root), and ends it with the object.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/LocalServers.h"
#include "support/TestSupport.h"

namespace skvtest {

class StaticWebServer {
public:
    // Serves folder, which must be readable by that user (the test's identity for TLS).
    explicit StaticWebServer(const std::filesystem::path& folder);
    bool ready() const { return process_ != nullptr; }
    // "https://127.0.0.1:N/"; empty when it did not start (why: startupOutput()).
    const std::string& base() const { return base_; }
    const std::string& startupOutput() const { return startupOutput_; }
    // The access log's lines so far: "METHOD PATH STATUS BYTES".
    std::string AccessLog() const;

private:
    TempDir dir_;
    std::string base_;
    std::string startupOutput_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace skvtest
