/*
 * Answers a component's manifest request from its folder under the root. Three sources are tried
 * in order: a marker file that turns the answer into 503, a ready manifest sent unchanged, and a
 * manifest built from the version file and the sorted names in the files folder. For the built
 * one, Hash supplies size and digest and reads a file's content only when the cache has no entry
 * with the same size and modification time. The handler holds the cache through a shared pointer,
 * so it outlives the registration call and is common to all requests.
 */
#include "maker/server/ComponentUpdateRoutes.h"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/UniqueFd.h"

namespace {

// SHA-256 of a file, remembered by path, size and modification time: a large published pattern
// is hashed once, not on every manifest request.
struct HashCache {
    // Guards entries. It is held for a lookup or a store but not while a file is hashed.
    std::mutex mutex;
    // Path to size, modification seconds, nanoseconds and hex digest.
    std::map<std::string, std::tuple<off_t, long, long, std::string>> entries;
};

// Reads from the descriptor's current position to the end, so it needs a freshly opened one. Empty
// means failure; the caller closes the descriptor.
std::string HashFile(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return {};
    static thread_local char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is no error and is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {};
        if (got == 0) break;
        EVP_DigestUpdate(digest.get(), buffer, static_cast<size_t>(got));
    }
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(digest.get(), hash, &size) != 1) return {};
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int k = 0; k < size; ++k) {
        out += kHex[hash[k] >> 4];
        out += kHex[hash[k] & 15];
    }
    return out;
}

bool Hash(HashCache& cache, const std::string& path, struct stat& info, std::string& hash) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    // Size and times come from the open descriptor, so they belong to the file that is hashed even
    // if the path is replaced meanwhile.
    auto key = std::make_tuple(info.st_size, long(info.st_mtim.tv_sec), long(info.st_mtim.tv_nsec));
    {
        std::lock_guard<std::mutex> guard(cache.mutex);
        auto found = cache.entries.find(path);
        if (found != cache.entries.end() && std::get<0>(found->second) == std::get<0>(key) &&
            std::get<1>(found->second) == std::get<1>(key) &&
            std::get<2>(found->second) == std::get<2>(key)) {
            hash = std::get<3>(found->second);
            ::close(fd);
            return true;
        }
    }
    // Hashing runs without the lock, so a large file does not block other requests. Two requests
    // that miss together both hash the file, and the later store replaces the earlier.
    hash = HashFile(fd);
    ::close(fd);
    if (hash.empty()) return false;
    std::lock_guard<std::mutex> guard(cache.mutex);
    cache.entries[path] = std::make_tuple(std::get<0>(key), std::get<1>(key), std::get<2>(key), hash);
    return true;
}

// Reads at most 256 bytes and strips line ends and spaces from the end, so "7\r\n" gives "7". A
// file that cannot be read gives an empty text, which the route treats as not published.
std::string ReadSmallFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    char buffer[256];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    std::string text(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The whole manifest file at path, when there is one (at most the update library's limit).
bool ReadPublishedManifest(const std::string& path, std::string& text) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the regular-file check
    // then refuses it.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (!fd || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > (1 << 20))
        return false;
    text.clear();
    char buffer[1 << 16];
    for (ssize_t got; (got = ::read(fd.Get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        text.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

}  // namespace

void RegisterComponentUpdateRoutes(httplib::Server& server, const std::string& root) {
    auto cache = std::make_shared<HashCache>();
    // The pattern lets only eight lower-case hex digits through, so the captured name has no slash
    // or dot when it is joined to the path.
    server.Get(R"(/tdw/([0-9a-f]{8})/manifest)",
               [root, cache](const httplib::Request& req, httplib::Response& res) {
                   std::string folder = root + "/tdw/" + req.matches[1].str();
                   if (::access((folder + "/unavailable").c_str(), F_OK) == 0) {
                       res.status = 503;
                       res.set_content("component temporarily unavailable\n", "text/plain");
                       return;
                   }
                   // A published folder (skv-publish) carries its manifest as a file.
                   std::string published;
                   if (ReadPublishedManifest(folder + "/manifest", published)) {
                       res.set_content(published, "text/plain");
                       return;
                   }
                   std::string version = ReadSmallFile(folder + "/version");
                   DIR* dir = ::opendir((folder + "/files").c_str());
                   if (version.empty() || !dir) {
                       // The folder may be open although the version is empty, so it is closed
                       // here too.
                       if (dir) ::closedir(dir);
                       res.status = 404;
                       res.set_content("component not published\n", "text/plain");
                       return;
                   }
                   std::vector<std::string> names;
                   while (dirent* entry = ::readdir(dir)) {
                       std::string name = entry->d_name;
                       // Skips "." and ".." along with hidden files.
                       if (!name.empty() && name[0] != '.') names.push_back(name);
                   }
                   ::closedir(dir);
                   // readdir promises no order; sorting gives the same manifest for the same
                   // files.
                   std::sort(names.begin(), names.end());
                   std::string body = "skv-tdw-manifest 1\nversion " + version + "\n";
                   for (const std::string& name : names) {
                       struct stat info {};
                       std::string hash;
                       // A subfolder, a symbolic link or a file gone since the listing is left
                       // out, and the rest of the manifest still goes out.
                       if (!Hash(*cache, folder + "/files/" + name, info, hash)) continue;
                       body += "file " + hash + " " + std::to_string(info.st_size) + " " + name + "\n";
                   }
                   res.set_content(body, "text/plain");
               });
}
