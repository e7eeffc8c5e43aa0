// "RuRoruve64.dll", the stand-in of the maker's component-update library. It implements the
// library's contract (TidewellLoader/TidewellContract.h) against the component-update service of
// skv-product-server (maker/server/README.md): for each record it fetches the component's manifest,
// reports the service's version, and for update actions downloads the newer files into its cache
// folder, checks each file's size and SHA-256, and only when every file of the call is sound
// installs them into the record's destination folder (temporary name, then rename).
//
// Transfers go through the stand-ins' own HTTPS client (maker/libs/StandinHttps.h), never libcurl:
// the library is loaded into a process that already holds the deployment's "libcurl.dll", and a
// second libcurl would mix its symbols with that one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TidewellLoader/TidewellContract.h"
#include "maker/libs/RuRoruve64/EngineSignature.h"
#include "maker/libs/RuRoruve64/TidewellManifest.h"
#include "maker/libs/StandinExport.h"
#include "maker/libs/StandinFiles.h"
#include "maker/libs/StandinHttps.h"
#include "maker/libs/StandinSha256.h"

namespace {

using tidewell::Manifest;
using tidewell::ManifestFile;
using tidewell::ParseVersion;

// Failures of our own, beside the codes the launcher reads.
constexpr uint32_t kInvalidArgument = 2;
// The six own codes are case labels in ZvuGetErrorString beside the ZVU_ codes, so a new one needs
// a value none of those has; a duplicate would not compile. They also leave the library as the
// return value of ZvuUpdateEx.
constexpr uint32_t kBadManifest = 9;
constexpr uint32_t kFileMismatch = 11;
constexpr uint32_t kInstallFailed = 12;
constexpr uint32_t kCacheFailed = 13;
constexpr uint32_t kNotSupported = 50;

// Every request ends within this time, a file's download within this plus its size at the slowest
// rate we wait for.
constexpr std::chrono::milliseconds kRequestDeadline{60'000};
// A file of 1 MiB adds 1048576 / 32768 = 32 seconds to the request's limit, so with the default
// deadline its download may take 92 seconds. The division drops fractions: a file below 32 KiB
// adds nothing.
constexpr uint64_t kSlowestBytesPerSecond = 32 * 1024;

// Download progress is reported at most once per this many bytes (and at the end of each file).
constexpr uint64_t kProgressStep = 256 * 1024;
// Marks a block of memory as a Context, since callers hand back a bare void pointer.
constexpr uint32_t kContextMagic = 0x5A565543;  // "ZVUC"

// Guards the two folder strings below, which belong to the whole process. It does not cover a
// Context: ZvuUpdateEx changes the context's connection without a lock, so one context must not
// serve two calls at the same time.
std::mutex g_mutex;
std::string g_libraryFolder;  // TidewellLib_FromLoader
std::string g_pathFolder;     // TidewellPath_FromLoader

struct Context {
    uint32_t magic = kContextMagic;
    std::string cachePath;
    std::string storagePath;
    std::chrono::milliseconds deadline = kRequestDeadline;
    // The connection outlives the call: the launcher's check and its update then share it.
    std::string clientKey;
    // Null until the first update call needs it; ClientFor replaces it together with clientKey,
    // and the two must stay in step.
    std::unique_ptr<standin::HttpsClient> client;
};

// Turns a caller's handle into a Context, or null for a null handle or a wrong magic value. The
// magic is read through the pointer, so a handle that is not null must still point to readable
// memory.
Context* AsContext(void* handle) {
    auto* context = static_cast<Context*>(handle);
    return context && context->magic == kContextMagic ? context : nullptr;
}

bool IsFolder(const char* path) {
    return path && standin::IsFolder(path);
}

// Orders versions as numbers, the first field that differs deciding: 2.9.0 comes before 2.10.0,
// which a comparison as text would get wrong.
int Compare(const TDWVersion& a, const TDWVersion& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.build != b.build) return a.build < b.build ? -1 : 1;
    return 0;
}

// ---- The service ----

struct ServerAddress {
    bool secure = true;
    std::string host;
    int port = 443;
    std::string basePath;  // ends with '/'
};

// Splits the service's URL into its parts. After the scheme, "host:8080/base" gives the host
// "host", port 8080 and the base path "/base/". Without a port the scheme's default stays, 443 or
// 80; without a path the base is "/". Null, another scheme, an empty host or a bad port gives
// nothing, which UpdateRecords turns into kInvalidArgument. The scheme is matched in lower case
// only.
std::optional<ServerAddress> ParseServer(const char* url) {
    if (!url) return std::nullopt;
    std::string text = url;
    ServerAddress address;
    size_t rest;
    if (text.rfind("https://", 0) == 0) {
        rest = 8;
    } else if (text.rfind("http://", 0) == 0) {
        address.secure = false;
        address.port = 80;
        rest = 7;
    } else {
        return std::nullopt;
    }
    size_t slash = text.find('/', rest);
    std::string authority = text.substr(rest, slash == std::string::npos ? std::string::npos : slash - rest);
    address.basePath = slash == std::string::npos ? "/" : text.substr(slash);
    // FetchManifest and Download append the component's path directly, so the base has to end with
    // a slash.
    if (address.basePath.back() != '/') address.basePath += '/';
    // An '@' would mean user information before the host. It is refused, for the text would
    // otherwise become part of the host name.
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        std::string port = authority.substr(colon + 1);
        // At most five digits reach atoi, so it cannot overflow; 0 and values such as 99999 pass
        // here and fail the range test below.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        address.port = std::atoi(port.c_str());
        if (address.port < 1 || address.port > 65535) return std::nullopt;
        authority.resize(colon);
    }
    address.host = authority;
    // The host can still be empty here: ":8080" is a non-empty authority that loses everything
    // with its port.
    return address.host.empty() ? std::nullopt : std::optional<ServerAddress>(address);
}

// Picks the certificate file for the connection: "ca-bundle.crt" in the library folder if it is
// there, else the system's. The folder is copied under the lock and the disk is looked at after
// it, so a slow file system does not hold up ZvuSetProperty.
std::string CaBundle() {
    std::string folder;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        folder = g_libraryFolder;
    }
    std::string own = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + "ca-bundle.crt";
    if (!folder.empty() && standin::IsRegularFile(own)) return own;
    return standin::SystemCaFile();
}

std::unique_ptr<standin::HttpsClient> MakeClient(const ServerAddress& server,
                                                 const TDWUpdateOptions& options) {
    standin::HttpsSettings settings;
    settings.caFile = CaBundle();
    // These two limits bound single steps of a transfer; the overall limit is passed with each
    // Get.
    settings.connectTimeout = std::chrono::seconds(10);
    settings.readTimeout = std::chrono::seconds(30);
    // The proxy is used only when it is switched on and has a host. A user name is needed before
    // the password is looked at, and a null password becomes an empty one.
    if (options.proxyEnabled && options.proxyHost && *options.proxyHost) {
        settings.proxyHost = options.proxyHost;
        settings.proxyPort = static_cast<int>(options.proxyPort);
        if (options.proxyUser && *options.proxyUser) {
            settings.proxyUser = options.proxyUser;
            settings.proxyPassword = options.proxyPassword ? options.proxyPassword : "";
        }
    }
    return std::make_unique<standin::HttpsClient>(
        standin::HttpsAddress{server.secure, server.host, server.port}, settings);
}

// The context's connection when it was made for the same service and proxy, else a new one.
standin::HttpsClient& ClientFor(Context& context, const ServerAddress& server,
                                const TDWUpdateOptions& options) {
    auto text = [](const char* value) { return std::string(value ? value : "") + '\n'; };
    // The key names everything MakeClient builds a connection from, the certificate file included,
    // so a change to any of these leads to a new connection. A setting added to MakeClient must be
    // added here too, or an old connection would go on with the old value. The line breaks keep
    // neighbouring fields from running together.
    std::string key = std::to_string(server.secure) + server.host + '\n' + std::to_string(server.port) +
                      '\n' + CaBundle() + '\n' + std::to_string(options.proxyEnabled) +
                      text(options.proxyHost) + std::to_string(options.proxyPort) + text(options.proxyUser) +
                      text(options.proxyPassword);
    if (!context.client || context.clientKey != key) {
        context.client = MakeClient(server, options);
        context.clientKey = std::move(key);
    }
    // The reference is valid until a later call with another key replaces the client, or the
    // context is released.
    return *context.client;
}

// Makes a manifest's file name one segment of a URL path. Letters, digits and "-._~" stay and
// every other byte becomes a percent sign with two hex digits: a space turns into "%20", and a
// two-byte UTF-8 character into two such groups.
std::string PercentEncode(const std::string& name) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: with a signed char, a byte from 0x80 up would be negative and c
    // >> 4 would index before the table.
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string TypeText(uint32_t type) {
    // Eight hex digits and the terminating zero. Type 4 gives "00000004", the component's folder
    // name both in the URL and in the cache.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", type);
    return text;
}

// The manifest of one component: 0 with the manifest, 0 without one when the service does not
// publish the component, or a failure code.
uint32_t FetchManifest(standin::HttpsClient& client, std::chrono::milliseconds limit,
                       const ServerAddress& server, uint32_t type, std::optional<Manifest>& manifest) {
    manifest.reset();
    std::string body;
    bool tooLarge = false;
    const standin::HttpsOutcome outcome = client.Get(
        server.basePath + TypeText(type) + "/manifest", limit, [](int, const std::string&) { return true; },
        [&](const char* data, size_t length) {
            // Tested before the append, so the body never holds more than the limit even if the
            // service sends without end.
            if (body.size() + length > tidewell::kManifestLimit) {
                tooLarge = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
    // The size comes first because stopping the transfer ourselves can also show up as a failed
    // outcome, which would be reported as a network error.
    if (tooLarge) return kBadManifest;
    if (outcome.failure != standin::HttpsFailure::kNone) return ZVU_NETWORK_ERROR;
    // The manifest stays empty, which tells UpdateRecords that the component is not published; it
    // then answers with the record's own version.
    if (outcome.status == 404) return ZVU_OK;
    if (outcome.status >= 500) return ZVU_SERVER_ERROR;
    // Other answers, such as 403 or a redirect that arrives here, count as a bad manifest and not
    // as a server error.
    if (outcome.status != 200) return kBadManifest;
    manifest = tidewell::ParseManifest(body, type);
    return manifest ? ZVU_OK : kBadManifest;
}

// ---- Downloads into the cache, installation ----

struct Planned {
    // Points into the caller's array, which outlives the call's plans.
    TDWComponentRecord* record;
    Manifest manifest;
    std::vector<std::string> cached;        // verified files in the cache, in manifest order
    std::vector<TDWComponentRecord*> same;  // further records of the same component and folder
};

struct Progress {
    TDWProgressCallback callback;
    void* context;
    bool cancelled = false;
    bool Report(int32_t event, int64_t value) {
        // An answer of 0 from the callback cancels, and the flag stays set whatever later answers
        // are. Without a callback nothing can cancel.
        if (callback && callback(event, value, context) == 0) cancelled = true;
        return !cancelled;
    }
};

// Fetches one file into cachePath, hashing the bytes as they are written so that the file need not
// be read again. ZVU_OK is returned only when size and hash match the manifest and the file is
// finished; Keep comes last, after every check.
uint32_t Download(standin::HttpsClient& client, std::chrono::milliseconds limit, const ServerAddress& server,
                  uint32_t type, const ManifestFile& file, const std::string& cachePath, Progress& progress) {
    standin::NewFile out;
    if (!out.Open(cachePath)) return kCacheFailed;
    if (!progress.Report(ZVU_EVENT_START_GET_FILE, static_cast<int64_t>(file.size))) return ZVU_CANCELLED;

    standin::Sha256 digest;
    uint64_t received = 0, reported = 0;
    bool writeFailed = false, oversized = false;
    const standin::HttpsOutcome outcome = client.Get(
        server.basePath + TypeText(type) + "/files/" + PercentEncode(file.name),
        limit + std::chrono::seconds(file.size / kSlowestBytesPerSecond),
        [](int status, const std::string&) { return status == 200; },
        [&](const char* data, size_t length) {
            // Tested before the write, so no more than the manifest's size reaches the disk.
            if (received + length > file.size) {
                oversized = true;
                return false;
            }
            if (!out.Write(data, length)) {
                writeFailed = true;
                return false;
            }
            digest.Update(data, length);
            received += length;
            // For a file of 600 KiB arriving in pieces of 16 KiB, the callback hears 256, 512 and
            // 600 KiB. Its answer is also the result here, so a cancellation stops the transfer.
            if (received - reported >= kProgressStep || received == file.size) {
                reported = received;
                return progress.Report(ZVU_EVENT_GET_FILE, static_cast<int64_t>(received));
            }
            return true;
        });
    // Our own reasons for stopping are tested before the outcome, which would otherwise hide them
    // behind a network failure.
    if (progress.cancelled) return ZVU_CANCELLED;
    if (writeFailed) return kCacheFailed;
    if (oversized) return kFileMismatch;
    // A refused status ends the transfer early; it is the service's answer, not a network failure.
    const int status = outcome.status;
    if (status >= 500) return ZVU_SERVER_ERROR;
    // A status of 0 is left to the failure test below; it means no answer was recorded.
    if (status != 0 && status != 200) return kBadManifest;
    if (outcome.failure != standin::HttpsFailure::kNone) return ZVU_NETWORK_ERROR;
    if (received != file.size) return kFileMismatch;
    // An empty file brings no data that would trigger the report above, so its final progress is
    // given here.
    if (received == 0 && !progress.Report(ZVU_EVENT_GET_FILE, 0)) return ZVU_CANCELLED;
    const std::string hash = digest.HexDigest();
    if (hash.empty()) return kCacheFailed;
    if (hash != file.sha256) return kFileMismatch;
    if (!out.Finish()) return kCacheFailed;
    out.Keep();
    return ZVU_OK;
}

// Works in three stages: fetch all manifests and plan, download and check every file, then
// install. A failure in the first two returns before any destination folder is touched. Record
// results are already written in the first stage, so a check needs nothing more.
uint32_t UpdateRecords(TDWComponentRecord* records, uint32_t count, const TDWUpdateOptions& options,
                       Context& context, Progress& progress) {
    auto server = ParseServer(options.serverUrl);
    if (!server) return kInvalidArgument;
    standin::HttpsClient& client = ClientFor(context, *server, options);

    // Every record's manifest first: the check, and the plan of what to download.
    std::vector<Planned> planned;
    for (uint32_t i = 0; i < count; ++i) {
        TDWComponentRecord& record = records[i];
        bool update = record.action == TDW_ACTION_UPDATE_ENGINE || record.action == TDW_ACTION_UPDATE_PATTERN;
        if (!record.destination || !record.destination->folder || !*record.destination->folder)
            return kInvalidArgument;
        std::optional<Manifest> manifest;
        uint32_t code = FetchManifest(client, context.deadline, *server, record.type, manifest);
        if (code != ZVU_OK) return code;
        // A component the service does not publish reports its present version, so the caller sees
        // no newer one.
        record.result = manifest ? manifest->version : record.origin;
        // Records that only check, unpublished components and versions that are not newer end
        // here. With 1.5.0 present and 1.5.0 offered, Compare gives 0 and nothing is planned.
        if (!update || !manifest || Compare(manifest->version, record.origin) <= 0) continue;
        // A component listed twice is downloaded and installed once.
        auto same = std::find_if(planned.begin(), planned.end(), [&](const Planned& plan) {
            // Folders are compared as text, byte for byte; two spellings of one folder do not
            // count as the same.
            return plan.record->type == record.type &&
                   std::strcmp(plan.record->destination->folder, record.destination->folder) == 0;
        });
        if (same != planned.end()) {
            same->same.push_back(&record);
        } else {
            // The manifest is moved out only now, after its version has been read for the result
            // and the comparison.
            planned.push_back(Planned{&record, std::move(*manifest), {}, {}});
        }
    }
    // A call made of checks alone ends here too, even if newer versions exist; the caller finds
    // those in the records' results.
    if (planned.empty()) return ZVU_NOTHING_TO_UPDATE;
    uint64_t total = 0;
    for (const Planned& plan : planned)
        for (const ManifestFile& file : plan.manifest.files) total += file.size;
    // ParseManifest limits one manifest, this limits their sum: two components of 1.5 GiB each
    // pass there, but their 3 GiB are refused here, before anything is downloaded.
    if (total > tidewell::kCallBytesLimit) return kBadManifest;
    if (!standin::MakeFolders(context.cachePath) || !standin::RoomFor(context.cachePath, total))
        return kCacheFailed;

    // Downloads into the cache; a failure or a cancellation installs nothing at all.
    struct CleanCache {
        std::vector<Planned>& planned;
        // Runs at every return from here on, success included. It knows only files that Download
        // completed and the loop below recorded, and it is declared after planned, so it runs
        // while the plans still exist.
        ~CleanCache() {
            for (Planned& plan : planned)
                for (const std::string& path : plan.cached) standin::RemoveFile(path);
        }
    } cleanCache{planned};
    for (Planned& plan : planned) {
        // One folder per type keeps files of the same name from two components apart.
        std::string folder = context.cachePath + "/" + TypeText(plan.record->type);
        if (!standin::MakeFolders(folder)) return kCacheFailed;
        for (const ManifestFile& file : plan.manifest.files) {
            std::string path = folder + "/" + file.name + ".part";
            uint32_t code =
                Download(client, context.deadline, *server, plan.record->type, file, path, progress);
            if (code != ZVU_OK) return code;
            // Recorded before the signature check, so a file refused there is removed with the
            // others.
            plan.cached.push_back(path);
            // Every file of an engine is code: it goes, executable, where the launcher loads its libraries.
            if (plan.record->klass == TDW_CLASS_ENGINE && !tidewell::HasMakerSignature(path))
                return kFileMismatch;
        }
    }

    // The last point where the callback can cancel; from here on files in the destination folders
    // change.
    if (!progress.Report(ZVU_EVENT_START_UPDATE, 0)) return ZVU_CANCELLED;
    uint32_t result = ZVU_OK;
    for (Planned& plan : planned) {
        // Trailing slashes are dropped before names are appended, but a lone "/" stays.
        std::string folder = plan.record->destination->folder;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        const bool executable = plan.record->klass == TDW_CLASS_ENGINE;
        bool ok = standin::MakeFolders(folder);
        // The cached paths and the manifest's files share the index k, as both were filled in
        // manifest order. The first failed move ends the loop; files already moved stay where they
        // are.
        for (size_t k = 0; ok && k < plan.manifest.files.size(); ++k)
            ok = standin::MoveIntoPlace(plan.cached[k], folder + "/" + plan.manifest.files[k].name,
                                        executable);
        // The folder is synchronised once, after all its files are in place, and a failure here
        // counts as a failed installation.
        ok = ok && standin::SyncFolder(folder);
        if (!ok) {
            result = kInstallFailed;
            // Later plans are not tried, while those finished earlier remain installed.
            break;
        }
        plan.record->result = plan.manifest.version;
        for (TDWComponentRecord* record : plan.same) record->result = plan.manifest.version;
    }
    // The end of the installation is reported whatever the callback answers now: nothing is left to stop.
    (void)progress.Report(ZVU_EVENT_END_UPDATE, 0);
    return result;
}

}  // namespace

extern "C" {

// Sets a property of the whole process and returns 1 if it was taken, 0 for an unknown name, a
// null or a value that is not an existing folder. A new library folder can change what CaBundle
// finds, and then the next update call opens a new connection.
STANDIN_EXPORT int32_t ZvuSetProperty(const char* name, const char* value) {
    if (!name || !value) return 0;
    std::lock_guard<std::mutex> guard(g_mutex);
    if (std::strcmp(name, "TidewellLib_FromLoader") == 0 && IsFolder(value)) {
        g_libraryFolder = value;
        return 1;
    }
    if (std::strcmp(name, "TidewellPath_FromLoader") == 0 && IsFolder(value)) {
        g_pathFolder = value;
        return 1;
    }
    return 0;
}

// The argument is ignored. The result is null when memory runs out, and the caller gives the
// context back through ZvuReleaseContext.
STANDIN_EXPORT void* ZvuCreateContext(void*) {
    return new (std::nothrow) Context;
}

STANDIN_EXPORT void ZvuReleaseContext(void* handle) {
    Context* context = AsContext(handle);
    if (!context) return;
    context->magic = 0;
    delete context;
}

// Sets a property of one context, with the same 1 or 0 as ZvuSetProperty. "CachePath" must be set
// before ZvuUpdateEx, which refuses a context without it.
STANDIN_EXPORT int32_t ZvuSetPropertyEx(const char* name, const char* value, void* handle) {
    Context* context = AsContext(handle);
    if (!context || !name || !value) return 0;
    // The stand-in's own: the overall time a request may take (milliseconds), shortened by tests.
    if (std::strcmp(name, "StandinRequestDeadline") == 0) {
        char* end = nullptr;
        unsigned long milliseconds = std::strtoul(value, &end, 10);
        // The whole text must be a number from 1 to 3600000, one hour: "1500" is taken, "1500ms"
        // and "" are not. strtoul turns "-5" into a huge value, which the upper bound refuses.
        if (end == value || *end || milliseconds == 0 || milliseconds > 3'600'000) return 0;
        context->deadline = std::chrono::milliseconds(milliseconds);
        return 1;
    }
    // The properties that remain are folders, so one test serves them all.
    if (!IsFolder(value)) return 0;
    if (std::strcmp(name, "CachePath") == 0) {
        context->cachePath = value;
        return 1;
    }
    if (std::strcmp(name, "StoragePath") == 0) {
        context->storagePath = value;
        return 1;
    }
    return 0;
}

// Checks all arguments before the first request: an unknown action in the last record stops the
// call while every record's result is still untouched. Null records are accepted only with a count
// of 0, and that call still needs options and a context with a cache path.
STANDIN_EXPORT uint32_t ZvuUpdateEx(TDWComponentRecord* records, uint32_t count, TDWUpdateOptions* options,
                                    uint32_t, TDWProgressCallback callback, void* callbackContext,
                                    void* handle) {
    Context* context = AsContext(handle);
    if (!options || (count > 0 && !records) || !context || context->cachePath.empty())
        return kInvalidArgument;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t action = records[i].action;
        if (action != TDW_ACTION_CHECK_ONLY && action != TDW_ACTION_UPDATE_ENGINE &&
            action != TDW_ACTION_UPDATE_PATTERN)
            return kInvalidArgument;
    }
    if (count == 0) return ZVU_NOTHING_TO_UPDATE;
    // Made anew for each call, so a cancellation does not carry over to the next.
    Progress progress{callback, callbackContext};
    return UpdateRecords(records, count, *options, *context, progress);
}

// Writes the text for a code, cut to fit and always terminated, and returns the length of the full
// text. With a buffer of 8, "Invalid argument" leaves "Invalid" and returns 16, so a result of
// size or more means the text was cut.
STANDIN_EXPORT uint32_t ZvuGetErrorString(uint32_t code, char* buffer, uint32_t size) {
    if (!buffer || size == 0) return 0;
    const char* text;
    switch (code) {
        case ZVU_OK:
            text = "Update performed";
            break;
        case kInvalidArgument:
            text = "Invalid argument";
            break;
        case ZVU_NOTHING_TO_UPDATE:
            text = "Nothing to update";
            break;
        case kBadManifest:
            text = "The update service answered with an invalid manifest";
            break;
        case ZVU_CANCELLED:
            text = "Cancelled by the progress callback";
            break;
        case kFileMismatch:
            text = "A downloaded file does not match its manifest or lacks the maker's signature";
            break;
        case kInstallFailed:
            text = "A component could not be installed";
            break;
        case kCacheFailed:
            text = "The download cache cannot be written";
            break;
        case ZVU_SERVER_ERROR:
            text = "The update service reported a server error";
            break;
        case ZVU_NETWORK_ERROR:
            text = "The update service cannot be reached";
            break;
        case kNotSupported:
            text = "Not supported";
            break;
        default:
            // Null selects the message with the number below.
            text = nullptr;
            break;
    }
    int written = text ? std::snprintf(buffer, size, "%s", text)
                       : std::snprintf(buffer, size, "Unknown error %u", code);
    return written < 0 ? 0 : static_cast<uint32_t>(written);
}

// Null or malformed text gives 0.0.0. Since a manifest's major number cannot be 0, any version the
// service offers counts as newer than that.
STANDIN_EXPORT TDWVersion ZvuMakeVersionBuild(const char* text) {
    auto version = ParseVersion(text ? text : "");
    return version ? *version : TDWVersion{0, 0, 0};
}

STANDIN_EXPORT void ZvuMakeQuarraPtnVersionString(const TDWVersion* version, char* buffer, uint32_t size) {
    if (!version || !buffer || size == 0) return;
    // Only the major number is used, its decimal digits split from the right into two, three and
    // the rest: 1234567 becomes "12.345.67" and 1905 becomes "0.019.05".
    uint32_t n = version->major;
    std::snprintf(buffer, size, "%u.%03u.%02u", n / 100000, (n / 100) % 1000, n % 100);
}

#define TDW_NOT_SUPPORTED(name)          \
    STANDIN_EXPORT uint32_t name(void) { \
        return kNotSupported;            \
    }
// Expands the macro once for each name in the contract's list, so a name added there gets its
// export here without further code.
TDW_UNCALLED_EXPORTS(TDW_NOT_SUPPORTED)
#undef TDW_NOT_SUPPORTED

}  // extern "C"
