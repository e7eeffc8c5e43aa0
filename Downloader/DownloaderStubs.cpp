// STUB steps: each behaves as "no network, nothing installed" until its own work replaces it.
#include "Downloader/Downloader.h"

// STUB: reached only with network.
LauncherResult Downloader::UpdateProgramPackage(uint32_t&, bool) {
    return LR_SUCCESS;
}

// STUB: reached only with network.
LauncherResult Downloader::UpdateComponents(const std::u16string&, uint32_t&) {
    return LR_SUCCESS;
}

// STUB: reached only with network.
LauncherResult Downloader::UpdateNimbraFilter(SkyvaneConfigReader&) {
    return LR_SUCCESS;
}

// STUB: nothing installed is checked yet; the installation counts as sound.
bool Downloader::ConfirmIntegrity() {
    return true;
}

// STUB: nothing to launch yet.
bool Downloader::LaunchMainProgram() {
    return true;
}
