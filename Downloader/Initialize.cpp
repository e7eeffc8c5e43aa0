/*
 * Readies a Downloader for its run, step by step: the platform, the configuration and who may
 * change it, the backup and program folders, the proxy, then one updater for each configured
 * component. The configuration comes early because the later steps read their paths, server
 * address and component list from it. The first step that fails ends the work with false, and
 * initialized becomes 1 only after the last one. A missing proxy is no failure.
 */
#include <cstdio>
#include <initializer_list>

#include "Downloader/Downloader.h"
#include "TidewellLoader/TidewellLoader.h"
#include "common/FileUtility.h"
#include "common/GetProxy.h"
#include "common/Logger.h"
#include "common/XmlParser.h"
#include "platform/HttpPlatform.h"
#include "platform/LastError.h"
#include "platform/Ownership.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace {

// Run as root, the launcher trusts only what no one else can change: otherwise an unprivileged user
// could point the main program folder (which a run empties) elsewhere, or switch off the update
// library's signature check and have root load a library of theirs.
bool OnlyRootCanChange(std::initializer_list<std::u16string> paths) {
    // An ordinary user's run passes without a look at the paths.
    if (!platform::RunningAsAdministrator()) return true;
    for (const std::u16string& path : paths) {
        std::string problem;
        if (platform::OnlyAdministratorCanChange(path, problem)) continue;
        std::fprintf(stderr, "SKVLauncher: refused as root: %s; only root may be able to change it\n",
                     problem.c_str());
        LOG(LOG_ERROR, "Refused as root: %s; only root may be able to change it", problem.c_str());
        // Set after the output calls, so they cannot replace it; Initialize reads it back as the
        // error value of location 340.
        platform::SetLastError(platform::kErrAccessDenied);
        return false;
    }
    return true;
}

}  // namespace

bool Downloader::Initialize() {
    if (!platform::HttpPlatformSupported()) {
        SetErrorLocation(307, 0);
        LOG(LOG_ERROR, "This platform version is NOT supported");
        return false;
    }

    config.scrambledConfig = 1;
    const std::u16string deployment = platform::GetCurrentDirectory();
    // Captures config by reference and runs only after LoadConfig, since the library folder is not
    // known before. With an empty TDWLibraryPath it checks the current folder and the two library
    // files in it.
    auto libraryFolderTrusted = [&] {
        const std::u16string folder = config.TDWLibraryPath.empty() ? deployment : config.TDWLibraryPath;
        return OnlyRootCanChange({folder, JoinPath(folder, platform::Utf8ToUtf16(TDW_CONFIG_FILE)),
                                  JoinPath(folder, platform::Utf8ToUtf16(TDW_LIBRARY_FILE))});
    };
    // The order matters: the folder and the configuration file are checked before the file is
    // read, and its content decides which library folder is checked next.
    if (!OnlyRootCanChange({deployment, JoinPath(deployment, DownloaderConfig::kFileName)}) ||
        !config.LoadConfig() || !libraryFolderTrusted()) {
        SetErrorLocation(340, platform::GetLastError());
        outcome.NoteFailure(LastDataFileProblem());
        LOG(LOG_ERROR, "Failed loading configuration");
        return false;
    }

    if (!CreateDirectoryRecursiveW(config.BackupPath, 0, 1)) {
        // Taken at once, before the calls below can change the last error.
        uint32_t error = platform::GetLastError();
        SetErrorLocation(350, error);
        outcome.NoteFailure(PathCause("cannot create the backup folder", config.BackupPath));
        LOG(LOG_ERROR, "Error(%lu) creating backup folder.", error);
        return false;
    }
    if (!CreateDirectoryRecursiveW(config.SkyvanePath, 0, 0)) {
        uint32_t error = platform::GetLastError();
        SetErrorLocation(356, error);
        outcome.NoteFailure(PathCause("cannot create the program folder", config.SkyvanePath));
        LOG(LOG_ERROR, "Error creating Skyvane folder. err(%lu)", error);
        return false;
    }

    ProxyInfo info;
    if (GetProxy(config.TDWServerURL.c_str(), info)) {
        proxy.enabled = 1;
        proxy.host = info.host;
        proxy.port = info.port;
        LOG(LOG_NOTICE, "Proxy for TDW (%S:%lu)", proxy.host, proxy.port);
    } else {
        LOG(LOG_NOTICE, "No usable proxy for TDW.");
    }

    for (const ComponentEntry& component : config.components) {
        if (!manager.CreateUpdater(component.name, component.required, component.doUpdate)) {
            LOG(LOG_ERROR, "Downloader::Initialize() fail create updater (%S)", component.name);
            return false;
        }
    }

    // The callback gets this object as its context, so the Downloader must keep its address while
    // the manager can report.
    manager.SetProgressCallback(&OnTDWProgress, this);
    initialized = 1;
    return true;
}
