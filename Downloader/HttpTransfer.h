// The launcher's own HTTP(S) transfers: one libcurl handle for the whole run, the file being
// written, and the binding of the library. Used only by the thread that runs the Downloader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "common/DLLlibcurl.h"

class Downloader;

// What one download may take: at most maxBytes of body, within deadlineSeconds (0: no deadline
// beyond the low-speed limit).
struct TransferBound {
    uint64_t maxBytes = std::numeric_limits<uint64_t>::max();
    long deadlineSeconds = 0;
};

// Where the body of a download goes, and how much of it may come.
struct DownloadSink {
    FILE* file = nullptr;
    uint64_t written = 0;
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    bool overflowed = false;
};

class HttpTransfer {
public:
    // Loads "libcurl.dll" from the current folder; when that works, initialises the library and
    // creates the handle with its fixed options, a low-speed limit among them (under a byte a
    // second for 300 seconds fails with libcurl::kOperationTimedOut). Never fails: a failed load
    // leaves it unusable.
    HttpTransfer();
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    bool IsUsable() const { return lib.IsLoaded() && handle != nullptr; }

    // libcurl's own words for a result code, with the code ("..." (CURLcode=N)).
    std::string CodeText(uint32_t code) const;

    // libcurl's result: 0, 2 when unusable, 23 when the file cannot be created (nothing sent),
    // 63 once the body passed bound.maxBytes (the transfer ends there; the file keeps the byte
    // past the bound, so it can never pass for a complete one), or the transfer's code (28 when
    // the deadline passed). The HTTP status is not examined: an error page is a download too.
    // A failed transfer leaves what it received in the file.
    uint32_t DownloadToFile(const std::u16string& url, const std::u16string& path,
                            const TransferBound& bound = {});

    // The proxy of the following transfers; empty means none, whatever the environment says.
    void SetProxy(const std::u16string& proxy);

    // One request of the network test: the body is discarded (63 once it passes bound.maxBytes),
    // the status lines are watched (statusOkSeen), the CA file is "curl-ca-bundle.crt" from then
    // on. Returns libcurl's code (2 when unusable) with the handle's other options restored.
    uint32_t ProbeUrl(const std::u16string& url, const std::u16string& proxy,
                      const TransferBound& bound = {});

    // Makes every later transfer report its progress to the package stage of the downloader,
    // which can cancel it.
    void InstallPackageProgress(Downloader* downloader);

    // The HTTP status of the last transfer's (or probe's) answer; 0 when none was received.
    uint32_t lastStatus = 0;

    // Set by CheckStatusLine when a received header line holds "200 OK".
    static bool statusOkSeen;

    libcurl::Easy* handle = nullptr;
    // Its file is open only during DownloadToFile; its address is libcurl's write data.
    DownloadSink sink;
    DLLlibcurl lib;

private:
    void RecordStatus();
    libcurl::HeaderList* headers_ = nullptr;
};

// The proxy for url as "host:port" (just "host" when the entry names no port), or empty.
std::u16string GetProxyStringForUrl(const std::u16string& url);

// Trace line beside a caller's failure line: the status the server answered (none when 0).
void LogHttpStatus(uint32_t status, const std::u16string& url);

// libcurl's callbacks.
size_t WriteToFile(char* data, size_t size, size_t count, void* target);
size_t DiscardBody(char* data, size_t size, size_t count, void* target);
int IgnoreDebug(libcurl::Easy* handle, libcurl::InfoType type, char* data, size_t length, void* context);
int CheckStatusLine(libcurl::Easy* handle, libcurl::InfoType type, char* data, size_t length, void* context);
int QuietProgress(void* context, double downloadTotal, double downloadNow, double uploadTotal,
                  double uploadNow);
int OnPackageProgress(void* context, double downloadTotal, double downloadNow, double uploadTotal,
                      double uploadNow);
