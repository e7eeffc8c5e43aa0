// "RuRoruve64.dll", the stand-in of the maker's component-update library. It implements the
// library's contract (TidewellLoader/TidewellContract.h) against the component-update service of
// skv-product-server (maker/server/README.md): for each record it fetches the component's manifest,
// reports the service's version, and for update actions downloads the newer files into its cache
// folder, checks each file's size and SHA-256, and only when every file of the call is sound
// installs them into the record's destination folder (temporary name, then rename).
//
// Transfers use cpp-httplib with OpenSSL: the library is loaded into a process that already holds
// the deployment's "libcurl.dll", and a second libcurl would mix its symbols with that one.
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "maker/libs/StandinDeadline.h"

namespace {

using tidewell::Manifest;
using tidewell::ManifestFile;
using tidewell::ParseVersion;

// Failures of our own, beside the codes the launcher reads.
constexpr uint32_t kInvalidArgument = 2;
constexpr uint32_t kBadManifest = 9;
constexpr uint32_t kFileMismatch = 11;
constexpr uint32_t kInstallFailed = 12;
constexpr uint32_t kCacheFailed = 13;
constexpr uint32_t kNotSupported = 50;

// Every request ends within this time, a file's download within this plus its size at the slowest
// rate we wait for.
constexpr std::chrono::milliseconds kRequestDeadline{60'000};
constexpr uint64_t kSlowestBytesPerSecond = 32 * 1024;

// Download progress is reported at most once per this many bytes (and at the end of each file).
constexpr uint64_t kProgressStep = 256 * 1024;
constexpr uint32_t kContextMagic = 0x5A565543;  // "ZVUC"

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
    std::unique_ptr<httplib::ClientImpl> client;
};

Context* AsContext(void* handle) {
    auto* context = static_cast<Context*>(handle);
    return context && context->magic == kContextMagic ? context : nullptr;
}

bool IsFolder(const char* path) {
    struct stat info {};
    return path && *path && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool MakeFolders(const std::string& path) {
    std::string partial;
    for (size_t k = 0; k <= path.size(); ++k) {
        if (k == path.size() || path[k] == '/') {
            if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
        if (k < path.size()) partial += path[k];
    }
    return IsFolder(path.c_str());
}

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
    if (address.basePath.back() != '/') address.basePath += '/';
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        std::string port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        address.port = std::atoi(port.c_str());
        if (address.port < 1 || address.port > 65535) return std::nullopt;
        authority.resize(colon);
    }
    address.host = authority;
    return address.host.empty() ? std::nullopt : std::optional<ServerAddress>(address);
}

std::string CaBundle() {
    std::string folder;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        folder = g_libraryFolder;
    }
    std::string own = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + "ca-bundle.crt";
    struct stat info {};
    if (!folder.empty() && ::stat(own.c_str(), &info) == 0) return own;
    const char* root = std::getenv("SKYVANE_SYSTEM_ROOT");
    return std::string(root ? root : "") + "/etc/ssl/certs/ca-certificates.crt";
}

std::unique_ptr<httplib::ClientImpl> MakeClient(const ServerAddress& server,
                                                const TDWUpdateOptions& options) {
    std::unique_ptr<httplib::ClientImpl> client;
    if (server.secure) {
        auto secure = std::make_unique<httplib::SSLClient>(server.host, server.port);
        secure->set_ca_cert_path(CaBundle().c_str());
        secure->enable_server_certificate_verification(true);
        // The certificate must name the host asked for, not merely carry it as a common name.
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(secure->ssl_context());
        if (X509_VERIFY_PARAM_set1_ip_asc(param, server.host.c_str()) != 1)
            X509_VERIFY_PARAM_set1_host(param, server.host.c_str(), 0);
        client = std::move(secure);
    } else {
        client = std::make_unique<httplib::ClientImpl>(server.host, server.port);
    }
    client->set_keep_alive(true);
    client->set_connection_timeout(10, 0);
    client->set_read_timeout(30, 0);
    client->set_write_timeout(30, 0);
    if (options.proxyEnabled && options.proxyHost && *options.proxyHost) {
        client->set_proxy(options.proxyHost, static_cast<int>(options.proxyPort));
        if (options.proxyUser && *options.proxyUser)
            client->set_proxy_basic_auth(options.proxyUser,
                                         options.proxyPassword ? options.proxyPassword : "");
    }
    return client;
}

// The context's connection when it was made for the same service and proxy, else a new one.
httplib::ClientImpl& ClientFor(Context& context, const ServerAddress& server,
                               const TDWUpdateOptions& options) {
    auto text = [](const char* value) { return std::string(value ? value : "") + '\n'; };
    std::string key = std::to_string(server.secure) + server.host + '\n' + std::to_string(server.port) +
                      '\n' + CaBundle() + '\n' + std::to_string(options.proxyEnabled) +
                      text(options.proxyHost) + std::to_string(options.proxyPort) + text(options.proxyUser) +
                      text(options.proxyPassword);
    if (!context.client || context.clientKey != key) {
        context.client = MakeClient(server, options);
        context.clientKey = std::move(key);
    }
    return *context.client;
}

// Whether the cache's file system has room for bytes more, beside a margin for everyone else.
bool RoomFor(const std::string& folder, uint64_t bytes) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return false;
    const uint64_t free = uint64_t(info.f_bavail) * info.f_frsize;
    return free >= bytes && free - bytes >= (64u << 20);
}

std::string PercentEncode(const std::string& name) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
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
    char text[9];
    std::snprintf(text, sizeof text, "%08x", type);
    return text;
}

// The manifest of one component: 0 with the manifest, 0 without one when the service does not
// publish the component, or a failure code.
uint32_t FetchManifest(httplib::ClientImpl& client, RequestDeadline& deadline,
                       std::chrono::milliseconds limit, const ServerAddress& server, uint32_t type,
                       std::optional<Manifest>& manifest) {
    manifest.reset();
    std::string body;
    bool tooLarge = false;
    deadline.Arm(limit);
    auto response =
        client.Get(server.basePath + TypeText(type) + "/manifest", [&](const char* data, size_t length) {
            if (body.size() + length > tidewell::kManifestLimit) {
                tooLarge = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
    const bool expired = deadline.Disarm();
    if (tooLarge) return kBadManifest;
    if (expired || !response) return ZVU_NETWORK_ERROR;
    if (response->status == 404) return ZVU_OK;
    if (response->status >= 500) return ZVU_SERVER_ERROR;
    if (response->status != 200) return kBadManifest;
    manifest = tidewell::ParseManifest(body, type);
    return manifest ? ZVU_OK : kBadManifest;
}

// ---- Downloads into the cache, installation ----

struct Planned {
    TDWComponentRecord* record;
    Manifest manifest;
    std::vector<std::string> cached;        // verified files in the cache, in manifest order
    std::vector<TDWComponentRecord*> same;  // further records of the same component and folder
};

// A download in the cache: written in large blocks (the transfer delivers small pieces), its data
// flushed once before it counts as complete, removed unless kept.
class CacheFile {
public:
    ~CacheFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
    }
    bool Open(const std::string& path) {
        path_ = path;
        ::unlink(path.c_str());
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        buffer_.reserve(kBlock);
        return fd_ >= 0;
    }
    bool Write(const char* data, size_t size) {
        if (buffer_.size() + size > kBlock && !Flush()) return false;
        if (size >= kBlock) return WriteAll(data, size);
        buffer_.insert(buffer_.end(), data, data + size);
        return true;
    }
    bool Finish() {
        bool ok = Flush() && ::fdatasync(fd_) == 0;
        ok = ::close(fd_) == 0 && ok;
        fd_ = -1;
        return ok;
    }
    void Keep() { kept_ = true; }

private:
    static constexpr size_t kBlock = 1 << 20;
    bool Flush() {
        bool ok = WriteAll(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }
    bool WriteAll(const char* data, size_t size) {
        while (size > 0) {
            ssize_t written = ::write(fd_, data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            data += written;
            size -= static_cast<size_t>(written);
        }
        return true;
    }

    int fd_ = -1;
    std::string path_;
    std::vector<char> buffer_;
    bool kept_ = false;
};

std::string Hex(const unsigned char* bytes, size_t size) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (size_t k = 0; k < size; ++k) {
        out += kHex[bytes[k] >> 4];
        out += kHex[bytes[k] & 15];
    }
    return out;
}

struct Progress {
    TDWProgressCallback callback;
    void* context;
    bool cancelled = false;
    bool Report(int32_t event, int64_t value) {
        if (callback && callback(event, value, context) == 0) cancelled = true;
        return !cancelled;
    }
};

uint32_t Download(httplib::ClientImpl& client, RequestDeadline& deadline, std::chrono::milliseconds limit,
                  const ServerAddress& server, uint32_t type, const ManifestFile& file,
                  const std::string& cachePath, Progress& progress) {
    CacheFile out;
    if (!out.Open(cachePath)) return kCacheFailed;
    if (!progress.Report(ZVU_EVENT_START_GET_FILE, static_cast<int64_t>(file.size))) return ZVU_CANCELLED;

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return kCacheFailed;
    uint64_t received = 0, reported = 0;
    bool writeFailed = false, oversized = false;
    int status = 0;
    deadline.Arm(limit + std::chrono::seconds(file.size / kSlowestBytesPerSecond));
    auto response = client.Get(
        server.basePath + TypeText(type) + "/files/" + PercentEncode(file.name),
        [&status](const httplib::Response& response) {
            status = response.status;
            return status == 200;
        },
        [&](const char* data, size_t length) {
            if (received + length > file.size) {
                oversized = true;
                return false;
            }
            if (!out.Write(data, length)) {
                writeFailed = true;
                return false;
            }
            EVP_DigestUpdate(digest.get(), data, length);
            received += length;
            if (received - reported >= kProgressStep || received == file.size) {
                reported = received;
                return progress.Report(ZVU_EVENT_GET_FILE, static_cast<int64_t>(received));
            }
            return true;
        });
    const bool expired = deadline.Disarm();
    if (progress.cancelled) return ZVU_CANCELLED;
    if (writeFailed) return kCacheFailed;
    if (oversized) return kFileMismatch;
    // A refused status ends the transfer early; it is the service's answer, not a network failure.
    if (status >= 500) return ZVU_SERVER_ERROR;
    if (status != 0 && status != 200) return kBadManifest;
    if (expired || !response) return ZVU_NETWORK_ERROR;
    if (received != file.size) return kFileMismatch;
    if (received == 0 && !progress.Report(ZVU_EVENT_GET_FILE, 0)) return ZVU_CANCELLED;
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashSize = 0;
    if (EVP_DigestFinal_ex(digest.get(), hash, &hashSize) != 1) return kCacheFailed;
    if (Hex(hash, hashSize) != file.sha256) return kFileMismatch;
    if (!out.Finish()) return kCacheFailed;
    out.Keep();
    return ZVU_OK;
}

bool SyncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Moves a verified (and flushed) cache file over the final name, or copies it to a temporary name
// beside it first: the final name holds either the old file or the whole new one. The folder is
// synced once all of a component's files are in place.
bool Install(const std::string& cached, const std::string& folder, const std::string& name, mode_t mode) {
    std::string target = folder + "/" + name;
    if (::chmod(cached.c_str(), mode) == 0 && ::rename(cached.c_str(), target.c_str()) == 0) return true;
    if (errno != EXDEV) return false;

    std::string temporary = folder + "/." + name + ".tdw-XXXXXX";
    int out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) return false;
    int in = ::open(cached.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0;
    static thread_local char buffer[1 << 16];
    while (ok) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < got;) {
            ssize_t written = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (written < 0 && errno == EINTR) continue;
            ok = written > 0;
            if (ok) done += written;
        }
    }
    if (in >= 0) ::close(in);
    ok = ok && ::fchmod(out, mode) == 0 && ::fdatasync(out) == 0;
    ok = ::close(out) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    ::unlink(cached.c_str());
    return true;
}

uint32_t UpdateRecords(TDWComponentRecord* records, uint32_t count, const TDWUpdateOptions& options,
                       Context& context, Progress& progress) {
    auto server = ParseServer(options.serverUrl);
    if (!server) return kInvalidArgument;
    httplib::ClientImpl& client = ClientFor(context, *server, options);
    RequestDeadline deadline(client);

    // Every record's manifest first: the check, and the plan of what to download.
    std::vector<Planned> planned;
    for (uint32_t i = 0; i < count; ++i) {
        TDWComponentRecord& record = records[i];
        bool update = record.action == TDW_ACTION_UPDATE_ENGINE || record.action == TDW_ACTION_UPDATE_PATTERN;
        if (!record.destination || !record.destination->folder || !*record.destination->folder)
            return kInvalidArgument;
        std::optional<Manifest> manifest;
        uint32_t code = FetchManifest(client, deadline, context.deadline, *server, record.type, manifest);
        if (code != ZVU_OK) return code;
        record.result = manifest ? manifest->version : record.origin;
        if (!update || !manifest || Compare(manifest->version, record.origin) <= 0) continue;
        // A component listed twice is downloaded and installed once.
        auto same = std::find_if(planned.begin(), planned.end(), [&](const Planned& plan) {
            return plan.record->type == record.type &&
                   std::strcmp(plan.record->destination->folder, record.destination->folder) == 0;
        });
        if (same != planned.end()) {
            same->same.push_back(&record);
        } else {
            planned.push_back(Planned{&record, std::move(*manifest), {}, {}});
        }
    }
    if (planned.empty()) return ZVU_NOTHING_TO_UPDATE;
    uint64_t total = 0;
    for (const Planned& plan : planned)
        for (const ManifestFile& file : plan.manifest.files) total += file.size;
    if (total > tidewell::kCallBytesLimit) return kBadManifest;
    if (!MakeFolders(context.cachePath) || !RoomFor(context.cachePath, total)) return kCacheFailed;

    // Downloads into the cache; a failure or a cancellation installs nothing at all.
    struct CleanCache {
        std::vector<Planned>& planned;
        ~CleanCache() {
            for (Planned& plan : planned)
                for (const std::string& path : plan.cached) ::unlink(path.c_str());
        }
    } cleanCache{planned};
    for (Planned& plan : planned) {
        std::string folder = context.cachePath + "/" + TypeText(plan.record->type);
        if (!MakeFolders(folder)) return kCacheFailed;
        for (const ManifestFile& file : plan.manifest.files) {
            std::string path = folder + "/" + file.name + ".part";
            uint32_t code = Download(client, deadline, context.deadline, *server, plan.record->type, file,
                                     path, progress);
            if (code != ZVU_OK) return code;
            plan.cached.push_back(path);
            // Every file of an engine is code: it goes, executable, where the launcher loads its libraries.
            if (plan.record->klass == TDW_CLASS_ENGINE && !tidewell::HasMakerSignature(path))
                return kFileMismatch;
        }
    }

    if (!progress.Report(ZVU_EVENT_START_UPDATE, 0)) return ZVU_CANCELLED;
    uint32_t result = ZVU_OK;
    for (Planned& plan : planned) {
        std::string folder = plan.record->destination->folder;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        mode_t mode = plan.record->klass == TDW_CLASS_ENGINE ? 0755 : 0644;
        bool ok = MakeFolders(folder);
        for (size_t k = 0; ok && k < plan.manifest.files.size(); ++k)
            ok = Install(plan.cached[k], folder, plan.manifest.files[k].name, mode);
        ok = ok && SyncFolder(folder);
        if (!ok) {
            result = kInstallFailed;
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

int32_t ZvuSetProperty(const char* name, const char* value) {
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

void* ZvuCreateContext(void*) {
    return new (std::nothrow) Context;
}

void ZvuReleaseContext(void* handle) {
    Context* context = AsContext(handle);
    if (!context) return;
    context->magic = 0;
    delete context;
}

int32_t ZvuSetPropertyEx(const char* name, const char* value, void* handle) {
    Context* context = AsContext(handle);
    if (!context || !name || !value) return 0;
    // The stand-in's own: the overall time a request may take (milliseconds), shortened by tests.
    if (std::strcmp(name, "StandinRequestDeadline") == 0) {
        char* end = nullptr;
        unsigned long milliseconds = std::strtoul(value, &end, 10);
        if (end == value || *end || milliseconds == 0 || milliseconds > 3'600'000) return 0;
        context->deadline = std::chrono::milliseconds(milliseconds);
        return 1;
    }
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

uint32_t ZvuUpdateEx(TDWComponentRecord* records, uint32_t count, TDWUpdateOptions* options, uint32_t,
                     TDWProgressCallback callback, void* callbackContext, void* handle) {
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
    Progress progress{callback, callbackContext};
    return UpdateRecords(records, count, *options, *context, progress);
}

uint32_t ZvuGetErrorString(uint32_t code, char* buffer, uint32_t size) {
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
            text = nullptr;
            break;
    }
    int written = text ? std::snprintf(buffer, size, "%s", text)
                       : std::snprintf(buffer, size, "Unknown error %u", code);
    return written < 0 ? 0 : static_cast<uint32_t>(written);
}

TDWVersion ZvuMakeVersionBuild(const char* text) {
    auto version = ParseVersion(text ? text : "");
    return version ? *version : TDWVersion{0, 0, 0};
}

void ZvuMakeQuarraPtnVersionString(const TDWVersion* version, char* buffer, uint32_t size) {
    if (!version || !buffer || size == 0) return;
    uint32_t n = version->major;
    std::snprintf(buffer, size, "%u.%03u.%02u", n / 100000, (n / 100) % 1000, n % 100);
}

#define TDW_NOT_SUPPORTED(name) \
    uint32_t name(void) {       \
        return kNotSupported;   \
    }
TDW_UNCALLED_EXPORTS(TDW_NOT_SUPPORTED)
#undef TDW_NOT_SUPPORTED

}  // extern "C"
