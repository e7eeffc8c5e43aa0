// Package download and installation: download, size check, signature check, extraction into the main
// program folder, the version file and shared libraries, the backup, and the rollback.
#include "Downloader/Downloader.h"
#include "common/FileUtility.h"
#include "common/Logger.h"
#include "common/SignVerifier.h"
#include "platform/AtomicFile.h"
#include "platform/ChildProcess.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace {

// Given to Retry as its limit for the package download.
constexpr uint32_t kPackageAttempts = 3;
// Returned in place of an exit code. It only has to differ from 0, since ExtractPackage takes
// every other value as failure.
constexpr uint32_t kExtractorNotStarted = 0xFFFFFFFFu;

// True for folders as well as files; the callers below use it for both. They read GetLastError
// straight after a false answer, so nothing may come between.
bool Exists(const std::u16string& path) {
    return platform::GetFileAttributes(path) != platform::kInvalidFileAttributes;
}

// Writes the marker durably (its folder flushed too); one left by an earlier run is replaced.
bool WriteMarker(const std::u16string& path) {
    // The text is for a person who finds the file. The program itself tests only whether the
    // marker exists.
    static const char kText[] = "an extractor may be changing the main program folder\n";
    // The length leaves out the terminating zero of the literal.
    return platform::ReplaceFile(platform::Utf16ToUtf8(path), kText, sizeof(kText) - 1);
}

}  // namespace

// The marker lives with the backup, not in the main program folder that the extractor and the
// rollback change.
std::u16string Downloader::InstallationMarkerPath() const {
    return JoinPath(config.BackupPath, INSTALLATION_MARKER_NAME);
}

// True from the moment ExtractPackage writes the marker until a complete extraction removes it.
// GetLocalVersion then reports nothing as installed.
bool Downloader::InstallationMarked() const {
    return Exists(InstallationMarkerPath());
}

// Needs FetchServerVersionInfo to have run first, since that sets config.packageUrl and leaves the
// new version file in place. LR_SUCCESS also covers a failed installation that was rolled back, so
// the caller has to look at outcome.rolledBack to know which package is there now.
LauncherResult Downloader::DownloadAndUpdatePackage() {
    LOG(LOG_INFO, "DownloadAndUpdatePackage()");
    const std::u16string versionFile = config.TempVersionFilePath();
    // Downloading beside the backup package under another name keeps the old one usable for a
    // rollback until the new one has been installed.
    const std::u16string packageFile = config.BackupPackagePath() + u".tmp";
    if (!Exists(versionFile)) {
        SetErrorLocation(753, platform::GetLastError());
        LOG(LOG_ERROR, "Error. New version file not exist");
        return LR_INTERNAL_ERROR;
    }
    if (!Exists(config.BackupPath)) {
        SetErrorLocation(760, platform::GetLastError());
        LOG(LOG_ERROR, "Error. Backup folder not exist");
        return LR_INTERNAL_ERROR;
    }
    // Reports the stage to the callback and asks for cancellation in the same call. Used between
    // steps, never in the middle of one.
    auto cancelledAt = [this](uint32_t stage) {
        if (CallbackSink(stage, 0, this) != LR_CANCELLED) return false;
        LOG(LOG_TRACE, "Canceled by user.");
        return true;
    };
    if (cancelledAt(STAGE_DOWNLOAD_PKG)) return LR_CANCELLED;

    LOG(LOG_TRACE, "Start downloading package...");
    // The proxy is looked up per address, as the package may be reached by another route than the
    // version file.
    http.SetProxy(GetProxyStringForUrl(config.packageUrl));
    http.InstallPackageProgress(this);
    // The download ends, failed, once it passes the size of the version file it belongs to (none
    // when that file gives no size).
    SKVIniReader announced;
    // A negative size means the version file announces none and is turned into 0 before the cast,
    // which would otherwise produce a huge limit.
    TransferBound packageBound;
    packageBound.maxBytes = announced.Load(versionFile) && announced.packageSize >= 0
                                ? static_cast<uint64_t>(announced.packageSize)
                                : 0;
    // Captured by reference, so after Retry it still holds the result of the last attempt and can
    // be used for the failure text below.
    uint32_t code = 0;
    const bool polled = Retry(
        kPackageAttempts,
        [&] { return (code = http.DownloadToFile(config.packageUrl, packageFile, packageBound)) == 0; },
        [&](uint32_t next) {
            LOG(LOG_WARNING, "Download pkg failed(CURLcode=%d); Retry for the %dth time", code, next);
        });
    // Nothing resumes a partial download, and on a full disk it would keep the disk full.
    if (!polled || code != 0) (void)platform::DeleteFile(packageFile);
    // A false answer from Retry is taken as cancellation and does not depend on what code holds.
    if (!polled) return LR_CANCELLED;

    // Also catches a failed download: its file was deleted above, so the check cannot open it. The
    // value of code then decides whether the noted cause is the transfer or a size mismatch.
    if (!CheckPackageIntegrity(versionFile, packageFile)) {
        SetErrorLocation(789, 0);
        outcome.NoteFailure(TransferCause(
            config.packageUrl, code != 0 ? "download of " + platform::Utf16ToUtf8(config.packageUrl) +
                                               " failed: " + http.CodeText(code)
                                         : "the package from " + platform::Utf16ToUtf8(config.packageUrl) +
                                               " does not match its version information"));
        LOG(LOG_ERROR, "Downloaded package is corrupted.");
        LogHttpStatus(http.lastStatus, config.packageUrl);
        return LR_INTERNAL_ERROR;
    }
    LOG(LOG_TRACE, "Download package successfully.");
    if (!Exists(config.SkyvanePath)) {
        SetErrorLocation(798, platform::GetLastError());
        LOG(LOG_ERROR, "Error. Skyvane folder not exist");
        return LR_INTERNAL_ERROR;
    }
    // The last chance to cancel before the main program folder is changed.
    if (cancelledAt(STAGE_APPLY_NEW_PKG)) return LR_CANCELLED;

    // What the folder holds before any extractor runs: a rollback takes away what a failed
    // installation added, and only that.
    FolderContents before;
    // Must come before ExtractPackage, or the new package's files would count as old ones and
    // survive a rollback. If the listing fails, the installation stops with the folder still
    // unchanged.
    if (!RecordFolderContents(config.SkyvanePath, before)) {
        uint32_t error = platform::GetLastError();
        SetErrorLocation(802, error);
        LOG(LOG_ERROR, "Error(%lu) listing Skyvane folder (%S)", error, config.SkyvanePath);
        return LR_INTERNAL_ERROR;
    }
    if (ExtractPackage(versionFile, packageFile)) {
        // A backup that could not be moved is logged and recorded there; the installation stands.
        (void)UpdateMainProgramBackup(versionFile, packageFile);
    } else if (RollBack(before)) {
        LOG(LOG_NOTICE, "Rolled back to a previous backup.");
        // Tells UpdateProgramPackage not to record the server's version as installed, although the
        // result is LR_SUCCESS.
        outcome.rolledBack = true;
        outcome.installedAfter = outcome.installedBefore;
    } else {
        // If an extraction had begun, its marker is still there, so the next run treats the folder
        // as holding no usable package.
        SetErrorLocation(817, 0);
        LOG(LOG_ERROR, "Error revert to previous backup.");
        return LR_INTERNAL_ERROR;
    }
    if (cancelledAt(STAGE_PKG_DONE)) return LR_CANCELLED;
    return LR_SUCCESS;
}

// Works in two steps: entries the failed package added are removed, then the backup package is
// extracted over the rest. For example, if the folder held a.dll and the new package overwrote it
// and added b.dll, b.dll is deleted here and a.dll comes back from the backup.
bool Downloader::RollBack(const FolderContents& before) {
    // Files only the failed package had would otherwise stay beside the previous version.
    if (!RemoveEntriesAddedSince(config.SkyvanePath, before)) {
        uint32_t error = platform::GetLastError();
        LOG(LOG_ERROR, "Error(%lu) removing what the failed package added to %S", error, config.SkyvanePath);
        return false;
    }
    return ExtractPackage(config.BackupVersionFilePath(), config.BackupPackagePath());
}

// Serves both the new package and, from RollBack, the backup. The order is signature, marker,
// extractor, version file, shared files, marker removal. A failure after the marker is written
// leaves it behind, so a half-changed folder is never mistaken for an installed package.
bool Downloader::ExtractPackage(const std::u16string& versionFile, const std::u16string& packageFile) {
    LOG(LOG_TRACE, "ExtractPackage(%S)", packageFile);
    // The extractor runs from the very descriptor the signature check read.
    platform::PinnedFile package;
    // Comes first so that a package with a bad signature is neither run nor marked as an
    // installation in progress.
    if (!VerifyProgramSignature(packageFile, &package)) {
        SetErrorLocation(719, 0);
        return false;
    }
    // A failure shows when the extractor cannot be started.
    (void)platform::AllowExecution(package);

    const std::u16string marker = InstallationMarkerPath();
    // Must succeed before the extractor starts. Without it, a crash during extraction would leave
    // a mixed folder that nothing identifies as such.
    if (!WriteMarker(marker)) {
        uint32_t error = platform::GetLastError();
        SetErrorLocation(705, error);
        LOG(LOG_ERROR, "Error(%lu) writing installation marker (%S)", error, marker);
        return false;
    }
    uint32_t code = RunPackageExtractor(package, config.SkyvanePath);
    if (code != 0) {
        LOG(LOG_ERROR, "Error extracting package. sfx_err(%lu)", code);
        return false;
    }
    LOG(LOG_TRACE, "Package extracted successfully.");
    // Copied, not moved: UpdateMainProgramBackup still has to move the new version file, and in a
    // rollback the source is the backup itself.
    if (!platform::CopyFile(versionFile, config.LocalVersionFilePath())) {
        uint32_t error = platform::GetLastError();
        SetErrorLocation(735, error);
        outcome.NoteFailure(PathCause("cannot write", config.LocalVersionFilePath()));
        LOG(LOG_ERROR, "Error(%lu) update Skyvane version info.", error);
        return false;
    }
    // The marker is still present here, so a missing shared file makes the whole installation
    // count as unfinished.
    if (!CopySharedFiles()) return false;
    // Has to be last. A marker that cannot be removed is a failure, because the next
    // GetLocalVersion would ignore the package despite its complete extraction.
    if (!platform::DeleteFile(marker)) {
        uint32_t error = platform::GetLastError();
        SetErrorLocation(741, error);
        LOG(LOG_ERROR, "Error(%lu) removing installation marker (%S)", error, marker);
        return false;
    }
    return true;
}

// Returns the extractor's exit code, or kExtractorNotStarted if it could not be launched.
uint32_t Downloader::RunPackageExtractor(const platform::PinnedFile& package,
                                         const std::u16string& workingFolder) {
    platform::ProcessStart start;
    start.arguments = {"exe.exe", "-y"};
    // The arguments name no target, so the working folder is what directs the extractor to the
    // main program folder.
    start.workingFolder = platform::Utf16ToUtf8(workingFolder);
    start.noConsoleWindow = true;
    platform::ChildProcess extractor;
    if (!platform::StartPinnedProgram(package, std::move(start), extractor)) {
        uint32_t error = platform::GetLastError();
        SetErrorLocation(698, error);
        LOG(LOG_ERROR, "Error(%lu) executing package extractor.", error);
        return kExtractorNotStarted;
    }
    LOG(LOG_TRACE, "Start extracting package...");
    int exitCode = 0;
    if (!extractor.Wait(exitCode)) exitCode = 0;
    // A negative exit code stays nonzero through the cast, so it is still seen as failure: -1
    // becomes 0xFFFFFFFF.
    return static_cast<uint32_t>(exitCode);
}

// Makes the package just installed the one a later rollback uses; both source files are gone
// afterwards. If a move fails, the local version file is already the new one and its package size
// normally no longer matches the backup package, so the next GetLocalVersion finds nothing
// installed and the package is fetched again.
bool Downloader::UpdateMainProgramBackup(const std::u16string& versionFile,
                                         const std::u16string& packageFile) {
    LOG(LOG_TRACE, "UpdateMainProgramBackup()");
    if (!platform::MoveFileReplace(versionFile, config.BackupVersionFilePath())) {
        uint32_t error = platform::GetLastError();
        SetErrorLocation(655, error);
        LOG(LOG_ERROR, "Error(%lu) update Skyvane version info backup", error);
        return false;
    }
    if (!platform::MoveFileReplace(packageFile, config.BackupPackagePath())) {
        uint32_t error = platform::GetLastError();
        SetErrorLocation(663, error);
        LOG(LOG_ERROR, "Error(%lu) update Skyvane package backup.", error);
        return false;
    }
    return true;
}

// Copies from the process's current directory into the main program folder. It runs after the
// extractor, so a file of the same name from the package is replaced. The first failure ends the
// loop and leaves earlier copies in place.
bool Downloader::CopySharedFiles() {
    const std::u16string current = platform::GetCurrentDirectory();
    // The list ends with a null pointer, which must be present. An empty list succeeds without
    // copying.
    for (const char16_t* const* name = config.sharedFiles; *name; ++name) {
        const std::u16string source = JoinPath(current, *name);
        const std::u16string target = JoinPath(config.SkyvanePath, *name);
        if (!platform::CopyFile(source, target)) {
            uint32_t error = platform::GetLastError();
            SetErrorLocation(834, error);
            outcome.NoteFailure(PathCause("cannot copy", source));
            LOG(LOG_ERROR, "CopySharedFiles() %S to %S failed(err=%lu)", source, target, error);
            return false;
        }
        LOG(LOG_TRACE, "CopySharedFiles() %S to %S", source, target);
    }
    return true;
}

// Compares the file's size with the one in the version file and does not look at the content;
// authenticity is left to VerifyProgramSignature. Used for a fresh download and, by
// GetLocalVersion, for the backup package.
bool CheckPackageIntegrity(const std::u16string& versionFile, const std::u16string& packageFile) {
    LOG(LOG_TRACE, "CheckPackageIntegrity(%S)(%S)", versionFile, packageFile);
    // Sharing read, write and delete keeps this check from blocking others that have the package
    // open.
    FileHandle file = OpenForReadKeepTimes(
        packageFile, platform::kFileShareRead | platform::kFileShareWrite | platform::kFileShareDelete,
        platform::kFileAttributeNormal);
    if (file == INVALID_FILE_HANDLE) {
        LOG(LOG_TRACE, "Fail (%lu) open package (%S)", platform::GetLastError(), packageFile);
        return false;
    }
    uint64_t size = 0;
    if (!platform::GetFileSize(file, size)) {
        LOG(LOG_ERROR, "Fail (%lu) get package file size", platform::GetLastError());
        platform::CloseHandle(file);
        return false;
    }
    SKVIniReader reader;
    if (!reader.Load(versionFile)) {
        LOG(LOG_ERROR, "Unable to read Skyvane version info");
        platform::CloseHandle(file);
        return false;
    }
    platform::CloseHandle(file);
    // Without the sign test, a size of -1 would be cast to 18446744073709551615 and compared as if
    // it were real. With 1000 announced, a file of 999 bytes fails.
    if (reader.packageSize >= 0 && size == static_cast<uint64_t>(reader.packageSize)) return true;
    LOG(LOG_ERROR, "Skyvane package inconsistent");
    return false;
}
