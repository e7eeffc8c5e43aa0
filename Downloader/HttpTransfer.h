// The launcher's own HTTP(S) transfers: one libcurl handle for the whole run, the file being
// written, and the binding of the library. Used only by the thread that runs the Downloader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/DLLlibcurl.h"

class Downloader;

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

    // libcurl's result: 0, 2 when unusable, 23 when the file cannot be created (nothing sent),
    // or the transfer's code. The HTTP status is not examined: an error page is a download too.
    // A failed transfer leaves what it received in the file.
    uint32_t DownloadToFile(const std::u16string& url, const std::u16string& path);

    // The proxy of the following transfers; empty means none, whatever the environment says.
    void SetProxy(const std::u16string& proxy);

    // One request of the network test: the body is discarded, the status lines are watched
    // (statusOkSeen), the CA file is "curl-ca-bundle.crt" from then on. Returns libcurl's code
    // (2 when unusable) with the handle's other options restored.
    uint32_t ProbeUrl(const std::u16string& url, const std::u16string& proxy);

    // Makes every later transfer report its progress to the package stage of the downloader,
    // which can cancel it.
    void InstallPackageProgress(Downloader* downloader);

    // Set by CheckStatusLine when a received header line holds "200 OK".
    static bool statusOkSeen;

    libcurl::Easy* handle = nullptr;
    // Open only during DownloadToFile; its address is libcurl's write data.
    FILE* outputFile = nullptr;
    DLLlibcurl lib;

private:
    libcurl::HeaderList* headers_ = nullptr;
};

// The proxy for url as "host:port" (just "host" when the entry names no port), or empty.
std::u16string GetProxyStringForUrl(const std::u16string& url);

// libcurl's callbacks.
size_t WriteToFile(char* data, size_t size, size_t count, void* target);
size_t DiscardBody(char* data, size_t size, size_t count, void* target);
int IgnoreDebug(libcurl::Easy* handle, libcurl::InfoType type, char* data, size_t length, void* context);
int CheckStatusLine(libcurl::Easy* handle, libcurl::InfoType type, char* data, size_t length, void* context);
int OnPackageProgress(void* context, double downloadTotal, double downloadNow, double uploadTotal,
                      double uploadNow);
