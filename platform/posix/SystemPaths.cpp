#include "platform/SystemPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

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
    if (data && *data) return data;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share";
}

std::string RuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return runtime;
    std::string folder = "/tmp/skyvane-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

}  // namespace platform
