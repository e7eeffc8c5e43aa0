// Where the system locations of the platform live. Everything hangs below one root,
// $SKYVANE_SYSTEM_ROOT (empty or unset: "/"), so that tests and demos run in a folder of their own.
#pragma once

#include <string>

namespace platform {

// The root without a trailing separator ("" for "/").
std::string SystemRoot();

std::string RegistryHivePath();                         // $ROOT/etc/skyvane/registry.reg
std::string TrustedRootsPath();                         // $ROOT/etc/skyvane/trusted-roots.pem
std::string CatalogsFolder();                           // $ROOT/etc/skyvane/catalogs
std::string ProgramFilesFolder();                       // $ROOT/opt
std::string DevicePath(const std::string& deviceName);  // $ROOT/dev/<name>
std::string SystemCaBundlePath();                       // $ROOT/etc/ssl/certs/ca-certificates.crt

// $XDG_DATA_HOME, else $HOME/.local/share; created (each missing part 0700) when it does not exist.
std::string LocalAppDataFolder();

// Per-user-session runtime folder: $XDG_RUNTIME_DIR, else /tmp/skyvane-$UID, created 0700. The fallback
// is used only when it is a real folder (not a link) of the running user that no one else may enter:
// another user could create it first and hold the locks inside. Otherwise false, with last error 5
// and one line on standard error that says why.
[[nodiscard]] bool RuntimeFolder(std::string& folder);

}  // namespace platform
