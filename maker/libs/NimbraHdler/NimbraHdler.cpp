// The stand-in of the maker's cloud-query filter library ("NimbraHdler.dll"). It keeps one filter
// pattern up to date from the filter service of skv-product-server (maker/server/NimbraFilterService.cpp).
//
// Protocol (ours): the server record's address is the service's base, e.g. https://host:port/nimbra/.
//   GET <base>info          -> 200, "version=N\nsize=S\n" (the newest pattern and its size in bytes)
//   GET <base>pattern/N     -> 200, the pattern's bytes
// Both carry the user agent set through NimbraSetUserAgent. An address that cannot be reached, or an
// answer 502, 503 or 504, is NIMBRA_NETWORK_ERROR (0x20000008); the detail value is the HTTP status,
// or 1000 + the client library's error number when no answer came. Any other status fails with
// 0x20000001 and that status as detail.
// Local state, in the pattern folder (made when missing): "nimbra.ptn" (the pattern) and "nimbra.ver" (its
// version in decimal). A query answers size 0 when the local version is not older. An update downloads into
// "nimbra.ptn.partial" beside the pattern, with progress through the callback (-1 stops it:
// 0x20000010), checks the size against the service's, then renames it over "nimbra.ptn" and writes
// the version the same way; a failed or stopped download leaves the old pattern as it was.
// HTTPS is checked against "curl-ca-bundle.crt" in the current folder when it exists, else the
// system's trust anchors, and pinned to the host (maker/libs/StandinHttps.h). Never links libcurl.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Downloader/NimbraContract.h"
#include "maker/libs/NimbraHdler/NimbraAnswers.h"
#include "maker/libs/StandinExport.h"
#include "maker/libs/StandinFiles.h"
#include "maker/libs/StandinHttps.h"

namespace {

constexpr nimbra::Result kFailed = 0x20000001;

struct State {
    std::mutex mutex;
    bool initialized = false;
    nimbra::InitRecord init{};
    nimbra::ServerRecord server{};
    uint32_t sslOptions = 0;
    std::u16string userAgent;
    uint32_t queryTimeout = 6000;
    uint32_t forcePeriod = 0;
    std::optional<nimbra_answers::Info> lastInfo;  // the service's last answer: its version's size
};
State& Global() {
    static State state;
    return state;
}

std::string Narrow(const char16_t* text, size_t max) {
    std::string out;
    for (size_t i = 0; i < max && text[i]; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < max && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

struct Address {
    bool secure = false;
    std::string host;
    int port = 0;
    std::string path;  // ends with "/"
};

std::optional<Address> ParseBase(const std::string& url) {
    Address out;
    size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    std::string scheme = url.substr(0, schemeEnd);
    if (scheme == "https")
        out.secure = true;
    else if (scheme != "http")
        return std::nullopt;
    size_t start = schemeEnd + 3;
    size_t slash = url.find('/', start);
    std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    size_t colon = authority.rfind(':');
    out.port = out.secure ? 443 : 80;
    if (colon != std::string::npos) {
        out.port = std::atoi(authority.c_str() + colon + 1);
        authority.resize(colon);
    }
    if (authority.empty() || out.port <= 0 || out.port > 65535) return std::nullopt;
    out.host = authority;
    out.path = slash == std::string::npos ? "/" : url.substr(slash);
    if (out.path.back() != '/') out.path += '/';
    return out;
}

std::string CaBundle() {
    if (standin::IsRegularFile("curl-ca-bundle.crt")) return "curl-ca-bundle.crt";
    return standin::SystemCaFile();
}

std::unique_ptr<standin::HttpsClient> MakeClient(const Address& address, const nimbra::ServerRecord& server,
                                                 const std::u16string& userAgent, uint32_t timeoutMs) {
    standin::HttpsSettings settings;
    if (address.secure) settings.caFile = CaBundle();
    settings.connectTimeout = settings.readTimeout = std::chrono::milliseconds(timeoutMs);
    if (server.proxyEnabled) {
        settings.proxyHost = Narrow(server.proxyHost, 1024);
        settings.proxyPort = static_cast<int>(server.proxyPort);
    }
    settings.userAgent = Narrow(userAgent.c_str(), userAgent.size());
    return std::make_unique<standin::HttpsClient>(
        standin::HttpsAddress{address.secure, address.host, address.port}, settings);
}

// The detail of a transfer that brought no answer: above 1000, the client's own number.
uint32_t TransferDetail(const standin::HttpsOutcome& outcome) {
    return 1000 + outcome.clientError;
}

nimbra::Result StatusResult(int status, uint32_t& detail) {
    detail = static_cast<uint32_t>(status);
    return status == 502 || status == 503 || status == 504 ? nimbra::kNetworkError : kFailed;
}

std::string Folder(const char16_t* field) {
    std::string folder = Narrow(field, 260);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

uint32_t LocalVersion(const std::string& patternFolder) {
    char text[16] = {};
    long got = standin::ReadFileStart(patternFolder + "/nimbra.ver", text, sizeof text - 1);
    if (got < 0) return 0;
    std::string_view digits(text, static_cast<size_t>(got));
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) digits.remove_suffix(1);
    auto value = nimbra_answers::ParseDecimal(digits, 0xFFFFFFFFu);
    return value && nimbra_answers::UsableVersion(*value) ? static_cast<uint32_t>(*value) : 0;
}

}  // namespace

extern "C" {

STANDIN_EXPORT nimbra::Result NimbraHandlerInitialize(const nimbra::InitRecord* record) {
    if (!record || record->size != sizeof(nimbra::InitRecord)) return kFailed;
    State& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.init = *record;
    state.queryTimeout = record->queryTimeout;
    state.initialized = true;
    return nimbra::kOk;
}

STANDIN_EXPORT nimbra::Result NimbraHandlerDeinitialize() {
    State& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.initialized = false;
    return nimbra::kOk;
}

STANDIN_EXPORT nimbra::Result NimbraSetServerConfig(const nimbra::ServerRecord* server) {
    if (!server) return kFailed;
    State& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!ParseBase(Narrow(server->server, 1024))) return kFailed;
    state.server = *server;
    return nimbra::kOk;
}

STANDIN_EXPORT nimbra::Result NimbraGetServerConfig(nimbra::ServerRecord* server) {
    if (!server) return kFailed;
    State& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    *server = state.server;
    return nimbra::kOk;
}

// Cloud queries are the scanner's business, not the launcher's: the stand-in answers none.
STANDIN_EXPORT nimbra::Result NimbraQuery(const char16_t*, void** bucket) {
    if (bucket) *bucket = nullptr;
    return kFailed;
}
STANDIN_EXPORT nimbra::Result NimbraFreeBucket(void*) {
    return nimbra::kOk;
}
STANDIN_EXPORT nimbra::Result NimbraCachePurge() {
    return nimbra::kOk;
}
STANDIN_EXPORT nimbra::Result NimbraReloadBloomFilter() {
    return nimbra::kOk;
}
STANDIN_EXPORT nimbra::Result NimbraGetBloomFilterPatternVersion(uint32_t* version) {
    if (!version) return kFailed;
    State& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    *version = LocalVersion(Folder(state.init.patternFolder));
    return nimbra::kOk;
}
STANDIN_EXPORT nimbra::Result RegisterNimbraHandlerEventCallback(nimbra::EventFn, void*) {
    return nimbra::kOk;
}
STANDIN_EXPORT nimbra::Result NimbraSetQueryTimeout(uint32_t milliseconds) {
    Global().queryTimeout = milliseconds;
    return nimbra::kOk;
}
STANDIN_EXPORT nimbra::Result NimbraGetQueryTimeout(uint32_t* milliseconds) {
    if (!milliseconds) return kFailed;
    *milliseconds = Global().queryTimeout;
    return nimbra::kOk;
}

STANDIN_EXPORT nimbra::Result NimbraSetUserAgent(const char16_t* userAgent) {
    if (!userAgent) return kFailed;
    State& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.userAgent = userAgent;
    return nimbra::kOk;
}
STANDIN_EXPORT nimbra::Result NimbraGetUserAgent(char16_t* buffer, uint32_t count) {
    State& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!buffer || count <= state.userAgent.size()) return kFailed;
    std::memcpy(buffer, state.userAgent.c_str(), (state.userAgent.size() + 1) * sizeof(char16_t));
    return nimbra::kOk;
}
STANDIN_EXPORT nimbra::Result NimbraSetSSLOptions(const uint32_t* options) {
    if (!options) return kFailed;
    Global().sslOptions = *options;
    return nimbra::kOk;
}
STANDIN_EXPORT nimbra::Result NimbraSetForceQueryPeriod(uint32_t seconds) {
    Global().forcePeriod = seconds;
    return nimbra::kOk;
}
STANDIN_EXPORT nimbra::Result NimbraGetForceQueryPeriod(uint32_t* seconds) {
    if (!seconds) return kFailed;
    *seconds = Global().forcePeriod;
    return nimbra::kOk;
}
STANDIN_EXPORT nimbra::Result NimbraGetMinimalQuarraVerRequired(uint32_t* version) {
    if (!version) return kFailed;
    *version = 0;
    return nimbra::kOk;
}

STANDIN_EXPORT nimbra::Result NimbraQueryRemoteServerPtnInfo(const nimbra::ServerRecord* server,
                                                             const uint32_t*, uint32_t* timeout,
                                                             nimbra::PatternInfo* info) {
    State& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.initialized || !server || !info) return kFailed;
    auto address = ParseBase(Narrow(server->server, 1024));
    if (!address) return kFailed;
    const uint32_t milliseconds = timeout && *timeout ? *timeout : state.queryTimeout;
    auto client = MakeClient(*address, *server, state.userAgent, milliseconds);
    *info = nimbra::PatternInfo{};
    state.lastInfo.reset();
    std::string body;
    bool tooLong = false;
    // The time-out bounds the connection and the answer each.
    const standin::HttpsOutcome outcome = client->Get(
        address->path + "info", std::chrono::milliseconds(2 * uint64_t(milliseconds)),
        [](int status, const std::string&) { return status == 200; },
        [&](const char* data, size_t length) {
            tooLong = body.size() + length > nimbra_answers::kInfoLimit;
            if (!tooLong) body.append(data, length);
            return !tooLong;
        });
    if (outcome.failure == standin::HttpsFailure::kDeadline) {
        info->errorCode = TransferDetail(outcome);
        return nimbra::kNetworkError;
    }
    const int status = outcome.status;
    if (status != 0 && status != 200) return StatusResult(status, info->errorCode);
    if (tooLong) return kFailed;
    if (outcome.failure != standin::HttpsFailure::kNone) {
        info->errorCode = TransferDetail(outcome);
        return nimbra::kNetworkError;
    }
    auto parsed = nimbra_answers::ParseInfo(body);
    if (!parsed) return kFailed;
    state.lastInfo = parsed;
    info->version = parsed->version;
    info->size = LocalVersion(Folder(state.init.patternFolder)) >= info->version
                     ? 0.0
                     : static_cast<double>(parsed->size);
    return nimbra::kOk;
}

#ifndef NIMBRA_STANDIN_WITHOUT_LAST_EXPORT
STANDIN_EXPORT nimbra::Result NimbraTryUpdateSmartFilterComponents(uint32_t version,
                                                                   const nimbra::ServerRecord* server,
                                                                   const uint32_t*, uint32_t,
                                                                   nimbra::ProgressFn progress, void* context,
                                                                   uint32_t* detail) {
    State& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    uint32_t ignored = 0;
    uint32_t& out = detail ? *detail : ignored;
    if (!state.initialized || !server || !nimbra_answers::UsableVersion(version)) return kFailed;
    auto address = ParseBase(Narrow(server->server, 1024));
    if (!address) return kFailed;
    std::optional<uint64_t> infoSize;
    if (state.lastInfo && state.lastInfo->version == version) infoSize = state.lastInfo->size;
    const std::string folder = Folder(state.init.patternFolder);
    const std::string partial = folder + "/nimbra.ptn.partial";
    // A folder that cannot be made shows as the open's failure below.
    standin::MakeFolders(folder);
    standin::NewFile file;
    if (!file.Open(partial)) {
        out = file.error();
        return kFailed;
    }
    bool stopped = false, writeFailed = false, badSize = false;
    uint64_t received = 0, expected = 0;
    auto client = MakeClient(*address, *server, state.userAgent, state.queryTimeout);
    // Ten read time-outs for the answer to start, then the pattern at no less than 64 KiB/s.
    const standin::HttpsOutcome outcome = client->Get(
        address->path + "pattern/" + std::to_string(version),
        std::chrono::milliseconds(10 * uint64_t(state.queryTimeout)) +
            std::chrono::seconds((infoSize ? *infoSize : nimbra_answers::kPatternLimit) >> 16),
        [&](int status, const std::string& contentLength) {
            // Another status ends the transfer here: it is the service's answer, its body is not read.
            if (status != 200) return false;
            auto size = nimbra_answers::ExpectedPatternSize(infoSize, contentLength);
            badSize = !size;
            expected = size ? *size : 0;
            return !badSize;
        },
        [&](const char* data, size_t length) {
            if (length > expected - received) {
                badSize = true;
                return false;
            }
            if (!file.Write(data, length)) {
                writeFailed = true;
                return false;
            }
            received += length;
            if (progress &&
                progress(static_cast<double>(expected), static_cast<double>(received), context) == -1) {
                stopped = true;
                return false;
            }
            return true;
        });
    // A partial file goes with `file` unless kept below.
    if (stopped) return nimbra::kCancelled;
    if (writeFailed) {
        out = file.error();
        return kFailed;
    }
    if (outcome.failure == standin::HttpsFailure::kDeadline) {
        out = TransferDetail(outcome);
        return nimbra::kNetworkError;
    }
    const int status = outcome.status;
    if (status != 0 && status != 200) return StatusResult(status, out);
    if (badSize) {
        out = static_cast<uint32_t>(received);
        return kFailed;
    }
    if (outcome.failure != standin::HttpsFailure::kNone) {
        out = TransferDetail(outcome);
        return nimbra::kNetworkError;
    }
    if (received != expected) {
        out = static_cast<uint32_t>(received);
        return kFailed;
    }
    if (!file.Finish()) {
        out = file.error();
        return kFailed;
    }
    // The version is recorded only once the pattern it names is in place, both durable.
    if (!standin::MoveIntoPlace(partial, folder + "/nimbra.ptn", false) || !standin::SyncFolder(folder)) {
        out = standin::LastFileError();
        return kFailed;
    }
    file.Keep();
    if (!standin::ReplaceWholeFile(folder + "/nimbra.ver", std::to_string(version) + "\n") ||
        !standin::SyncFolder(folder)) {
        out = standin::LastFileError();
        return kFailed;
    }
    out = 0;
    return nimbra::kOk;
}
#endif

}  // extern "C"
