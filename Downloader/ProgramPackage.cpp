// The package step: which package is installed, what the server offers, forced expiry, and whether
// to install.
#include "Downloader/Downloader.h"
#include "common/FileUtility.h"
#include "common/Logger.h"
#include "common/XmlParser.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/Text.h"

namespace {

constexpr uint32_t kVersionFileAttempts = 3;
// libcurl's CURLE_ABORTED_BY_CALLBACK: the transfer was stopped from this side, so it is handled
// as a cancellation and not as a network error.
constexpr uint32_t kCurlAbortedByCallback = 42;

// Puts the launcher's own numbers into the record type CompareVersions takes. Language and channel
// are left at their defaults.
PackageVersionInfo LauncherVersionRecord() {
    PackageVersionInfo version;
    version.major = LAUNCHER_VERSION.major;
    version.minor = LAUNCHER_VERSION.minor;
    version.build = LAUNCHER_VERSION.build;
    return version;
}

// A reset record stands for "nothing installed". Its major of 0 is below that of every accepted
// server version, as FetchServerVersionInfo refuses 0.
void ResetRecord(PackageVersionInfo& record) {
    record = PackageVersionInfo{};
}

}  // namespace

// Compares three versions: the installed package, the server's and the launcher's own. Expiry is
// decided before the folder is touched, so an outdated launcher installs nothing. networkFailed is
// only ever set here, never cleared, so the caller must initialise it.
LauncherResult Downloader::UpdateProgramPackage(uint32_t& networkFailed, bool silent) {
    if (CallbackSink(STAGE_CHECK_PKG, 0, this) == LR_CANCELLED) {
        LOG(LOG_TRACE, "Canceled by user.");
        return LR_CANCELLED;
    }

    PackageVersionInfo local;
    // Only the record counts: an unreadable local file leaves it at 0.0.0 and has been logged.
    (void)GetLocalVersion(local);

    PackageVersionInfo server, minimum;
    bool updateLauncher = true;
    LauncherResult fetched = FetchServerVersionInfo(server, updateLauncher, minimum);
    if (fetched != LR_SUCCESS) {
        LOG(LOG_ERROR, "Error checking for Skyvane program new version info.");
        if (fetched == LR_NETWORK_ERROR) networkFailed = 1;
        // With a usable package installed, a failed check is no reason to stop: the run goes on
        // with that package and reports success.
        if (local.major != 0) return LR_SUCCESS;
        // A network failure the caller had already recorded also leads to LR_NETWORK_ERROR, even
        // if this fetch failed for another reason.
        return networkFailed ? LR_NETWORK_ERROR : LR_INTERNAL_ERROR;
    }

    const PackageVersionInfo launcher = LauncherVersionRecord();
    // A server package newer than the launcher does not expire it by itself. With launcher
    // 1.62.1133 and server 1.63.1200, it expires if updateLauncher is set or if the minimum is
    // above 1.62.1133; otherwise the package step continues.
    if (CompareVersions(server, launcher) > 0) {
        if (updateLauncher) {
            LOG(LOG_NOTICE, "New build available. Forced expired");
            return LR_EXPIRED;
        }
        if (CompareVersions(minimum, launcher) > 0) {
            LOG(LOG_NOTICE, "Launcher is too old, Force expired");
            return LR_EXPIRED;
        }
    }

    bool inconsistent = false;
    // The empty test also catches the record GetLocalVersion resets, so leftovers of an unfinished
    // installation are cleared before the new package goes in.
    if (local.language.empty() || local.language != server.language) {
        LOG(LOG_NOTICE, "Inconsistent language. %S instead of %S", local.language, server.language);
        inconsistent = true;
    }
    if (local.channel.empty() || local.channel != server.channel) {
        LOG(LOG_NOTICE, "Inconsistent program channel. %S instead of %S", local.channel, server.channel);
        inconsistent = true;
    }
    // Both checks run first, so each mismatch is logged while the folder is rebuilt once.
    // Resetting local forces the installation below: with 1.62.1133 on both sides and only the
    // language different, the versions would compare equal and the emptied folder would stay
    // empty.
    if (inconsistent) {
        RecreateMainProgramFolder(config.SkyvanePath);
        ResetRecord(local);
    }

    // Strictly newer, so a server offering an older package does not cause a downgrade.
    if (CompareVersions(server, local) > 0) {
        LOG(LOG_TRACE, "Main program out-of-date. Update now.");
        LauncherResult installed = DownloadAndUpdatePackage();
        if (installed == LR_SUCCESS) {
            // After a rollback DownloadAndUpdatePackage has already set installedAfter to the
            // previous package, which must not be overwritten.
            if (!outcome.rolledBack)
                outcome.installedAfter =
                    PackageName(server.channel, server.major, server.minor, server.build, server.language);
            if (silent) {
                LOG(LOG_TRACE, "Update Tray ...");
                UpdateTrayProgram();
            }
            return LR_SUCCESS;
        }
        if (installed == LR_CANCELLED) LOG(LOG_TRACE, "Canceled by user.");
        return installed;
    }

    LOG(LOG_TRACE, "Main program is up-to-date.");
    if (silent) PostUsageEvent(u"SkipUpdateMainProgram", u"1");
    return LR_SUCCESS;
}

// Returns true when nothing is installed too, with local reset. False means only that the version
// file could not be read; local is then left as the caller passed it.
bool Downloader::GetLocalVersion(PackageVersionInfo& local) {
    // An unfinished installation may have left a mix of two packages: nothing sound is installed.
    if (InstallationMarked()) {
        LOG(LOG_WARNING, "Unfinished installation found (%S)", InstallationMarkerPath());
        ResetRecord(local);
        LOG(LOG_NOTICE, "Local Skyvane version:Not-Found");
        return true;
    }
    // Pairs the installed version file with the backup package. An installation counts only while
    // the package it came from is still at hand, complete in size, for a rollback.
    if (!CheckPackageIntegrity(config.LocalVersionFilePath(), config.BackupPackagePath())) {
        ResetRecord(local);
        LOG(LOG_NOTICE, "Local Skyvane version:Not-Found");
        return true;
    }
    SKVIniReader reader;
    if (!reader.Load(config.LocalVersionFilePath())) {
        SetErrorLocation(623, platform::GetLastError());
        outcome.NoteFailure(LastDataFileProblem());
        LOG(LOG_ERROR, "Error getting Skyvane local version. (%S)", config.LocalVersionFilePath());
        return false;
    }
    local = reader.package;
    LOG(LOG_NOTICE, "Local Skyvane version:%S-%lu.%lu.%lu(%S)", local.channel, local.major, local.minor,
        local.build, local.language);
    // Kept for the run's outcome, and used as installedAfter if a new package has to be rolled
    // back.
    outcome.installedBefore =
        PackageName(local.channel, local.major, local.minor, local.build, local.language);
    return true;
}

// Writes its output parameters only on LR_SUCCESS. It also leaves two things for
// DownloadAndUpdatePackage: the downloaded version file and config.packageUrl.
LauncherResult Downloader::FetchServerVersionInfo(PackageVersionInfo& server, bool& updateLauncher,
                                                  PackageVersionInfo& minimum) {
    if (platform::GetFileAttributes(config.BackupPath) == platform::kInvalidFileAttributes) {
        SetErrorLocation(549, platform::GetLastError());
        LOG(LOG_ERROR, "Error. backup folder not exist.");
        return LR_INTERNAL_ERROR;
    }
    const std::u16string address = config.VersionInfoUrl();
    const std::u16string target = config.TempVersionFilePath();
    http.SetProxy(GetProxyStringForUrl(address));

    uint32_t code = 0;
    const bool polled = Retry(
        kVersionFileAttempts,
        [&] { return (code = http.DownloadToFile(address, target, versionFileBound)) == 0; },
        [&](uint32_t next) {
            LOG(LOG_WARNING, "Download pkg ver info failed(CURLcode=%d); Retry for the %dth time", code,
                next);
        });
    if (!polled) return LR_CANCELLED;
    if (code == 0) {
        LOG(LOG_TRACE, "Server pkg version info saved to(%S)", target);
        SKVIniReader reader;
        // An error page or any file without a package version is no version information,
        // though it may parse as XML.
        bool read = reader.Load(target);
        // Major 0 is what a record without a version holds and would pass for "nothing installed"
        // in later comparisons; the all-ones value is refused as well.
        if (read && (reader.package.major == 0 || reader.package.major == 0xFFFFFFFFu)) {
            // Load succeeded, so the last error would be unrelated. Setting it gives the report
            // below a fitting code.
            platform::SetLastError(platform::kErrInvalidData);
            read = false;
        }
        if (!read) {
            SetErrorLocation(586, platform::GetLastError());
            outcome.NoteFailure(TransferCause(address, LastDataFileProblem()));
            LOG(LOG_ERROR, "Error reading downloaded version info. (%S)", target);
            LogHttpStatus(http.lastStatus, address);
            return LR_INTERNAL_ERROR;
        }
        // The two parts are joined as they are, so any slash between them has to come from one of
        // them.
        config.packageUrl = config.SkyvaneServerURL + reader.packageFilePath;
        server = reader.package;
        updateLauncher = reader.updateLauncher;
        minimum = reader.minimum;
        LOG(LOG_NOTICE, "Server Skyvane version:%S-%lu.%lu.%lu(%S)", server.channel, server.major,
            server.minor, server.build, server.language);
        return LR_SUCCESS;
    }
    // Leaves before a failure is noted, since stopping the transfer is not an error to report.
    if (code == kCurlAbortedByCallback) return LR_CANCELLED;
    // Stores the curl code here, where the other branches store the system's last error.
    SetErrorLocation(595, code);
    outcome.NoteFailure("download of " + platform::Utf16ToUtf8(address) + " failed: " + http.CodeText(code));
    LOG(LOG_ERROR, "Error(CURLcode=%d) downloading url(%S)", code, address);
    LogHttpStatus(http.lastStatus, address);
    return LR_NETWORK_ERROR;
}

// Failures are only logged. If the folder is missing afterwards, DownloadAndUpdatePackage stops at
// its own check for it.
void Downloader::RecreateMainProgramFolder(const std::u16string& folder) {
    if (!RemoveDirectoryRecursiveW(folder, 1)) LOG(LOG_WARNING, "Failed cleaning folder %S", folder);
    if (!CreateDirectoryRecursiveW(folder, 0, 0))
        LOG(LOG_WARNING, "Failed(%lu) re-create Quenta folder", platform::GetLastError());
}
