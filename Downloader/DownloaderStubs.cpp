// STUB steps: each behaves as "no network, nothing installed" until its own work replaces it.
#include "Downloader/Downloader.h"

// STUB: reached only with network.
LauncherResult Downloader::UpdateComponents(const std::u16string&, uint32_t&) {
    return LR_SUCCESS;
}

// STUB: the tray program update comes with its own work; the tray program is left as it is.
void Downloader::UpdateTrayProgram() {}
