// STUB steps: each behaves as "no network, nothing installed" until its own work replaces it.
#include "Downloader/Downloader.h"

// STUB: reached only with network.
LauncherResult Downloader::UpdateProgramPackage(uint32_t&, bool) {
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

// STUB: usage reports come with their own work; the event is dropped.
void PostUsageEvent(const std::u16string&, const std::u16string&) {}
