/*
 * Works out the folders and files the program uses, as plain strings built from environment
 * variables. The fixed system locations hang off SystemRoot, which reads its variable again on
 * each call. The two per-user functions can also create folders: LocalAppDataFolder returns its
 * name even if that failed, while RuntimeFolder reports failure through its result, stderr and the
 * last error.
 */
#include "platform/SystemPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/LastError.h"
#include "platform/UniqueFd.h"

namespace platform {

// Trailing slashes go because callers append "/etc/..." themselves: "/srv/test//" gives
// "/srv/test", while "/" and an unset variable both give "", so the paths start at the real root.
std::string SystemRoot() {
    const char* root = std::getenv("SKYVANE_SYSTEM_ROOT");
    std::string value = root ? root : "";
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

std::string RegistryHivePath() {
    return SystemRoot() + "/etc/skyvane/registry.reg";
}
std::string TrustedRootsPath() {
    return SystemRoot() + "/etc/skyvane/trusted-roots.pem";
}
std::string CatalogsFolder() {
    return SystemRoot() + "/etc/skyvane/catalogs";
}
std::string ProgramFilesFolder() {
    return SystemRoot() + "/opt";
}
std::string DevicePath(const std::string& deviceName) {
    return SystemRoot() + "/dev/" + deviceName;
}
std::string SystemCaBundlePath() {
    return SystemRoot() + "/etc/ssl/certs/ca-certificates.crt";
}

std::string LocalAppDataFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string folder;
    if (data && *data) {
        folder = data;
    } else {
        const char* home = std::getenv("HOME");
        folder = std::string(home ? home : "") + "/.local/share";
    }
    // The Windows folder always exists; a fresh account here has none yet, and the base-directory
    // rules ask for 0700 on what we create. A relative name is left to the caller to refuse.
    if (!folder.empty() && folder.front() == '/') {
        // Creates parents before children: "/home/a/.local" is tried as "/home", "/home/a", then
        // whole once find returns npos. Starting at 1 skips the leading slash, which would give an
        // empty first part.
        for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
            const std::string part = folder.substr(0, at);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) break;
            if (at == std::string::npos) break;
        }
    }
    return folder;
}

bool RuntimeFolder(std::string& folder) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        folder = runtime;  // the session's own, set up by its login manager
        return true;
    }
    folder = "/tmp/skyvane-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        // Kept at once, because fprintf may change errno before SetLastError needs it.
        const int error = errno;
        std::fprintf(stderr, "runtime folder %s cannot be created: %s\n", folder.c_str(),
                     std::strerror(error));
        SetLastError(ErrorFromErrno(error));
        return false;
    }
    // Checked through a descriptor of the folder itself, never through a link.
    const char* problem = nullptr;
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // The order matters: info holds real values only after fstat succeeds. Under the mask 077 a
    // mode of 0750 leaves 050 and is refused, while 0700 leaves nothing.
    if (!fd || ::fstat(fd.Get(), &info) != 0 || !S_ISDIR(info.st_mode))
        problem = "is not a folder (a link or another kind of file)";
    else if (info.st_uid != ::geteuid())
        problem = "belongs to another user";
    else if (info.st_mode & 077)
        problem = "is open to other users";
    if (!problem) return true;
    std::fprintf(stderr, "runtime folder %s %s; it is not used\n", folder.c_str(), problem);
    SetLastError(kErrAccessDenied);
    return false;
}

}  // namespace platform
