/*
 * Answers two requests of the filter service: one tells the current version and size, the other
 * streams the pattern of a given version. Each handler first tries to take a fault from its own
 * counter file, then looks for a published file, and last falls back on the version file and
 * filter.ptn. Both share one mutex for the counters, because reading and rewriting such a file
 * must not interleave between requests.
 */
#include "maker/server/NimbraFilterService.h"

#include <httplib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace {

std::mutex gFaults;

// Takes one fault from the counter file; true when the request is to fail.
bool TakeFault(const std::string& path) {
    std::lock_guard<std::mutex> lock(gFaults);
    std::ifstream in(path);
    long count = 0;
    // A missing file, a text without a number and a count of 0 all mean no fault, and the file is
    // left as it is.
    if (!(in >> count) || count <= 0) return false;
    in.close();
    // A count of 2 is written back as 1 and then as 0, so two requests fail and the third gets
    // through.
    std::ofstream(path, std::ios::trunc) << (count - 1) << "\n";
    return true;
}

bool ReadVersion(const std::string& folder, unsigned long& version) {
    std::ifstream in(folder + "/version");
    return static_cast<bool>(in >> version);
}

}  // namespace

void RegisterNimbraFilterRoutes(httplib::Server& server, const std::string& root) {
    const std::string folder = root + "/nimbra";
    server.Get("/nimbra/info", [folder](const httplib::Request&, httplib::Response& res) {
        if (TakeFault(folder + "/fail-info")) {
            res.status = 503;
            return;
        }
        // A published folder (skv-publish) carries the answer as a file.
        std::ifstream published(folder + "/info", std::ios::binary);
        std::stringstream text;
        // Inserting an empty stream buffer sets the fail bit, so an empty info file counts as
        // absent and the answer is built below.
        if (published && text << published.rdbuf()) {
            res.set_content(text.str(), "text/plain");
            return;
        }
        unsigned long version = 0;
        struct stat info {};
        if (!ReadVersion(folder, version) || ::stat((folder + "/filter.ptn").c_str(), &info) != 0) {
            res.status = 404;
            return;
        }
        res.set_content(
            "version=" + std::to_string(version) + "\nsize=" + std::to_string(info.st_size) + "\n",
            "text/plain");
    });
    server.Get(R"(/nimbra/pattern/(\d+))", [folder](const httplib::Request& req, httplib::Response& res) {
        if (TakeFault(folder + "/fail-pattern")) {
            res.status = 503;
            return;
        }
        // A published folder (skv-publish) holds each pattern under its version.
        std::string path = folder + "/pattern/" + req.matches[1].str();
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            unsigned long version = 0;
            // The comparison is between texts, so a request for 007 does not match version 7.
            if (!ReadVersion(folder, version) || std::to_string(version) != req.matches[1].str()) {
                res.status = 404;
                return;
            }
            path = folder + "/filter.ptn";
        }
        auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
        // The path may have changed to filter.ptn above, so info is taken again: its size becomes
        // the response length.
        if (!*file || ::stat(path.c_str(), &info) != 0) {
            res.status = 404;
            return;
        }
        res.set_content_provider(static_cast<size_t>(info.st_size), "application/octet-stream",
                                 [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // One call sends at most 64 KiB; the library calls again with
                                     // the next offset until the whole length is sent.
                                     char buffer[64 * 1024];
                                     file->seekg(static_cast<std::streamoff>(offset));
                                     size_t want = length < sizeof buffer ? length : sizeof buffer;
                                     file->read(buffer, static_cast<std::streamsize>(want));
                                     std::streamsize got = file->gcount();
                                     if (got <= 0) return false;
                                     return sink.write(buffer, static_cast<size_t>(got));
                                 });
    });
}
