#include "Downloader/HttpTransfer.h"

#include <string_view>

#include "Downloader/Downloader.h"
#include "common/GetProxy.h"
#include "common/Logger.h"
#include "platform/Process.h"
#include "platform/Text.h"

bool HttpTransfer::statusOkSeen = false;

namespace {

// Variadic through a pointer: each value must already have the type the option takes.
template <typename Value>
void SetOption(HttpTransfer& transfer, libcurl::Option option, Value value) {
    transfer.lib.my_curl_easy_setopt(transfer.handle, option, value);
}

using WriteFunction = libcurl::WriteCallback;
using DebugFunction = libcurl::DebugCallback;
using ProgressFunction = libcurl::ProgressCallback;

constexpr size_t kFileBufferSize = 1 << 20;
constexpr long kLowSpeedLimit = 1;  // bytes per second
constexpr long kLowSpeedSeconds = 300;

}  // namespace

HttpTransfer::HttpTransfer() {
    if (!lib.EnsureLoaded(std::u16string(u".") + platform::kPathSeparator)) return;
    lib.my_curl_global_init(libcurl::kGlobalAll);
    handle = lib.my_curl_easy_init();
    if (!handle) return;
    SetOption(*this, libcurl::kOptVerbose, 0L);
    SetOption(*this, libcurl::kOptDebugFunction, static_cast<DebugFunction>(IgnoreDebug));
    SetOption(*this, libcurl::kOptNoProgress, 0L);
    // With progress on and no function of ours, libcurl draws its own meter on standard error;
    // the package download replaces this one with OnPackageProgress.
    SetOption(*this, libcurl::kOptProgressFunction, static_cast<ProgressFunction>(QuietProgress));
    headers_ = lib.my_curl_slist_append(nullptr, "Pragma: no-cache");
    SetOption(*this, libcurl::kOptHttpHeader, headers_);
    SetOption(*this, libcurl::kOptWriteFunction, static_cast<WriteFunction>(WriteToFile));
    SetOption(*this, libcurl::kOptWriteData, static_cast<void*>(&sink));
    // A transfer that receives (on average) less than a byte a second for five minutes ends with
    // libcurl's time-out code: a stalled server must not hold the run for ever.
    SetOption(*this, libcurl::kOptLowSpeedLimit, kLowSpeedLimit);
    SetOption(*this, libcurl::kOptLowSpeedTime, kLowSpeedSeconds);
}

HttpTransfer::~HttpTransfer() {
    if (sink.file) std::fclose(sink.file);
    sink.file = nullptr;
    if (lib.IsLoaded()) {
        if (handle) lib.my_curl_easy_cleanup(handle);
        if (headers_ && lib.my_curl_slist_free_all) lib.my_curl_slist_free_all(headers_);
        lib.my_curl_global_cleanup();
    }
    handle = nullptr;
    headers_ = nullptr;
    // The binding frees the library after this.
}

uint32_t HttpTransfer::DownloadToFile(const std::u16string& url, const std::u16string& path,
                                      const TransferBound& bound) {
    lastStatus = 0;
    if (!IsUsable()) return libcurl::kFailedInit;
    std::string narrowUrl = platform::Utf16ToUtf8(url);
    SetOption(*this, libcurl::kOptUrl, narrowUrl.c_str());
    sink = DownloadSink{};
    sink.file = platform::OpenNewStream(path);
    if (!sink.file) return libcurl::kWriteError;
    sink.limit = bound.maxBytes;
    // Set for every download, so that no deadline stays on the shared handle.
    SetOption(*this, libcurl::kOptTimeout, bound.deadlineSeconds);
    // Fewer, larger writes than the stream's default; the memory stays fixed whatever the size.
    std::setvbuf(sink.file, nullptr, _IOFBF, kFileBufferSize);
    libcurl::Code code = lib.my_curl_easy_perform(handle);
    std::fclose(sink.file);
    sink.file = nullptr;
    RecordStatus();
    if (sink.overflowed) return libcurl::kFileSizeExceeded;
    return static_cast<uint32_t>(code);
}

void HttpTransfer::RecordStatus() {
    long status = 0;
    if (lib.my_curl_easy_getinfo(handle, libcurl::kInfoResponseCode, &status) != libcurl::kOk) status = 0;
    lastStatus = static_cast<uint32_t>(status);
}

std::string HttpTransfer::CodeText(uint32_t code) const {
    std::string text;
    if (lib.IsLoaded() && lib.my_curl_easy_strerror)
        text = lib.my_curl_easy_strerror(static_cast<libcurl::Code>(code));
    else
        text = "libcurl.dll not loaded";
    return text + " (CURLcode=" + std::to_string(code) + ")";
}

void HttpTransfer::SetProxy(const std::u16string& proxy) {
    if (!IsUsable()) return;
    std::string narrow = platform::Utf16ToUtf8(proxy);
    SetOption(*this, libcurl::kOptProxy, narrow.c_str());
}

uint32_t HttpTransfer::ProbeUrl(const std::u16string& url, const std::u16string& proxy,
                                const TransferBound& bound) {
    statusOkSeen = false;
    lastStatus = 0;
    if (!IsUsable()) return libcurl::kFailedInit;
    std::string narrowUrl = platform::Utf16ToUtf8(url);
    sink = DownloadSink{};
    sink.limit = bound.maxBytes;
    SetOption(*this, libcurl::kOptTimeout, bound.deadlineSeconds);
    SetOption(*this, libcurl::kOptVerbose, 1L);
    SetOption(*this, libcurl::kOptWriteFunction, static_cast<WriteFunction>(DiscardBody));
    SetOption(*this, libcurl::kOptDebugFunction, static_cast<DebugFunction>(CheckStatusLine));
    SetProxy(proxy);
    SetOption(*this, libcurl::kOptUrl, narrowUrl.c_str());
    SetOption(*this, libcurl::kOptCaInfo, "curl-ca-bundle.crt");
    libcurl::Code code = lib.my_curl_easy_perform(handle);
    RecordStatus();
    SetOption(*this, libcurl::kOptVerbose, 0L);
    SetOption(*this, libcurl::kOptWriteFunction, static_cast<WriteFunction>(WriteToFile));
    SetOption(*this, libcurl::kOptDebugFunction, static_cast<DebugFunction>(IgnoreDebug));
    SetProxy(u"");
    if (sink.overflowed) return libcurl::kFileSizeExceeded;
    return static_cast<uint32_t>(code);
}

void HttpTransfer::InstallPackageProgress(Downloader* downloader) {
    if (!IsUsable()) return;
    SetOption(*this, libcurl::kOptProgressFunction, static_cast<ProgressFunction>(OnPackageProgress));
    SetOption(*this, libcurl::kOptProgressData, static_cast<void*>(downloader));
}

std::u16string GetProxyStringForUrl(const std::u16string& url) {
    ProxyInfo info;
    if (!GetProxy(url.c_str(), info)) return {};
    // Without a port libcurl takes its own default rather than port 0.
    if (info.port == 0) return info.host;
    return info.host + u":" + platform::Utf8ToUtf16(std::to_string(info.port));
}

void LogHttpStatus(uint32_t status, const std::u16string& url) {
    if (status != 0) LOG(LOG_TRACE, "HTTP status %lu for %S", status, url);
}

size_t WriteToFile(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<DownloadSink*>(target);
    if (!sink || !sink->file) return static_cast<size_t>(-1);
    const size_t bytes = size * count;
    const uint64_t room = sink->limit - sink->written;
    if (bytes > room) {
        // The byte past the bound goes into the file too: a size check can never take what is
        // left for a complete body. Any count but `bytes` ends the transfer.
        (void)std::fwrite(data, 1, static_cast<size_t>(room) + 1, sink->file);
        sink->written = sink->limit;
        sink->overflowed = true;
        return 0;
    }
    const size_t written = std::fwrite(data, 1, bytes, sink->file);
    sink->written += written;
    return written;
}

size_t DiscardBody(char*, size_t size, size_t count, void* target) {
    auto* sink = static_cast<DownloadSink*>(target);
    const size_t bytes = size * count;
    if (sink && bytes > sink->limit - sink->written) {
        sink->overflowed = true;
        return 0;
    }
    if (sink) sink->written += bytes;
    return bytes;
}

int IgnoreDebug(libcurl::Easy*, libcurl::InfoType, char*, size_t, void*) {
    return 0;
}

int CheckStatusLine(libcurl::Easy*, libcurl::InfoType type, char* data, size_t length, void*) {
    if (type == libcurl::kInfoHeaderIn &&
        std::string_view(data, length).find("200 OK") != std::string_view::npos)
        HttpTransfer::statusOkSeen = true;
    return 0;
}

int QuietProgress(void*, double, double, double, double) {
    return 0;
}

int OnPackageProgress(void* context, double downloadTotal, double downloadNow, double, double) {
    if (downloadTotal == 0) return 0;
    auto* downloader = static_cast<Downloader*>(context);
    return CallbackSink(STAGE_DOWNLOAD_PKG, downloadNow / downloadTotal, downloader) == LR_CANCELLED ? -1 : 0;
}
