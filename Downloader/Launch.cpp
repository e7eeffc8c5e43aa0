// Before the launch: the installation must be the one the backup holds, with every required
// component; then the scanner starts as the very file whose signature was checked.
#include <memory>

#include "Downloader/Downloader.h"
#include "LaunchAPI/SKVLaunch.h"
#include "common/FileUtility.h"
#include "common/Logger.h"
#include "common/SignVerifier.h"
#include "platform/LastError.h"
#include "platform/PinnedFile.h"

bool Downloader::ConfirmIntegrity() {
    // An installation that did not finish may mix two packages although its version file and the
    // backup agree.
    if (InstallationMarked()) {
        LOG(LOG_ERROR, "Unfinished installation found (%S)", InstallationMarkerPath());
        SetErrorLocation(474, 0);
        return false;
    }
    if (!CheckPackageIntegrity(config.LocalVersionFilePath(), config.BackupPackagePath())) {
        SetErrorLocation(474, 0);
        return false;
    }
    if (!manager.initialized) {
        // The component step did not run (no network) or could not initialise the manager.
        auto reader = std::make_unique<SkyvaneConfigReader>();
        if (!LoadMainProgramConfig(*reader)) {
            uint32_t error = platform::GetLastError();
            SetErrorLocation(483, error);
            LOG(LOG_ERROR, "Fail reading Quenta config %lu", error);
            return false;
        }
        if (!manager.InitializeUpdaters(config.TDWLibraryPath, config.BackupPath, config.ModulePath,
                                        reader->patternFolder, config.TDWServerURL, proxy.enabled, proxy.host,
                                        proxy.port, proxy.user, proxy.password)) {
            SetErrorLocation(497, platform::GetLastError());
            LOG(LOG_ERROR, "Failed TDWUpdateManager::InitializeUpdaters()");
            return false;
        }
    }
    if (manager.CheckRequiredComponents()) return true;
    SetErrorLocation(503, 0);
    return false;
}

bool Downloader::LaunchMainProgram() {
    const std::u16string path = JoinPath(config.SkyvanePath, u"skyvane.bin");
    platform::PinnedFile verified;
    if (!VerifyProgramSignature(path, &verified)) {
        SetErrorLocation(524, 0);
        return false;
    }
    if (LaunchProgram(path, verified) == 0) {
        uint32_t error = platform::GetLastError();
        SetErrorLocation(530, error);
        LOG(LOG_ERROR, "Error launch main program. err(%lu)", error);
        return false;
    }
    return true;
}
