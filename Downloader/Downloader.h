// One run of the launcher: its configuration, proxy, progress and first failure, and its steps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Downloader/HttpTransfer.h"
#include "Downloader/ManageConfig.h"
#include "Downloader/ProgressDialogLink.h"
#include "Downloader/RunSummary.h"
#include "Quenta.client.common/TDWManager.h"
#include "common/FileUtility.h"
#include "common/LauncherTypes.h"

namespace platform {
class PinnedFile;
}

// The proxy used for component updates.
struct ProxyRecord {
    uint32_t enabled = 0;
    std::u16string host;
    uint32_t port = 0;
    std::u16string user;
    std::u16string password;
};

// Stage numbers: the overall percentage at which each stage begins.
inline constexpr uint32_t STAGE_POLL = 0;
inline constexpr uint32_t STAGE_CHECK_NETWORK = 5;
inline constexpr uint32_t STAGE_CHECK_PKG = 8;
inline constexpr uint32_t STAGE_DOWNLOAD_PKG = 10;
inline constexpr uint32_t STAGE_APPLY_NEW_PKG = 38;
inline constexpr uint32_t STAGE_PKG_DONE = 45;
inline constexpr uint32_t STAGE_CHECK_TDW = 48;
inline constexpr uint32_t STAGE_DOWNLOAD_TDW = 50;
inline constexpr uint32_t STAGE_TDW_DONE = 65;
inline constexpr uint32_t STAGE_NIMBRA = 67;
inline constexpr uint32_t STAGE_NIMBRA_DONE = 92;
inline constexpr uint32_t STAGE_CHECK_INTEGRITY = 95;
inline constexpr uint32_t STAGE_LAUNCHED = 100;

// Windows' "invalid parameter": Run's answer in window mode without a dialog.
inline constexpr uint32_t RUN_INVALID_PARAMETER = 87;

class Downloader {
public:
    Downloader();
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    uint32_t Run(IProgressDialog* dialog, bool silent);
    void SetErrorLocation(uint32_t location, uint32_t value);

    // The steps of a run.
    bool Initialize();
    uint32_t TestConnection();
    LauncherResult UpdateProgramPackage(uint32_t& networkFailed, bool silent);
    bool LoadMainProgramConfig(SkyvaneConfigReader& reader);
    LauncherResult UpdateComponents(const std::u16string& patternFolder, uint32_t& networkFailed);
    LauncherResult UpdateNimbraFilter(SkyvaneConfigReader& reader);
    bool ConfirmIntegrity();
    bool LaunchMainProgram();

    // The package step's parts.
    [[nodiscard]] bool GetLocalVersion(PackageVersionInfo& local);
    [[nodiscard]] LauncherResult FetchServerVersionInfo(PackageVersionInfo& server, bool& updateLauncher,
                                                        PackageVersionInfo& minimum);
    void RecreateMainProgramFolder(const std::u16string& folder);
    [[nodiscard]] LauncherResult DownloadAndUpdatePackage();
    [[nodiscard]] bool ExtractPackage(const std::u16string& versionFile, const std::u16string& packageFile);
    // Takes from the main program folder what was added since `before`, then extracts the backup.
    [[nodiscard]] bool RollBack(const FolderContents& before);
    // The extractor's exit code, or 0xFFFFFFFF when it cannot be started. It runs as the very file
    // whose signature was checked.
    [[nodiscard]] uint32_t RunPackageExtractor(const platform::PinnedFile& package,
                                               const std::u16string& workingFolder);
    [[nodiscard]] bool UpdateMainProgramBackup(const std::u16string& versionFile,
                                               const std::u16string& packageFile);
    [[nodiscard]] bool CopySharedFiles();
    // Silent runs call it after a successful installation; its outcome does not change the result.
    void UpdateTrayProgram();
    // Calls `attempt` up to `tries` times until it succeeds; before each further try the dialog is
    // polled, `retrying` logs the number of that try and the run waits two seconds. False once the
    // user cancelled at a poll.
    [[nodiscard]] bool Retry(uint32_t tries, const std::function<bool()>& attempt,
                             const std::function<void(uint32_t next)>& retrying);
    // The usage event, posted to the address of the configuration this run read; one that ended
    // before reading it reads the file for the address.
    void PostUsageEvent(const std::u16string& name, const std::u16string& value) const;

    // The marker in the backup folder that says the main program folder may hold a mix of two
    // packages: written before an extractor starts, removed once the installation is complete.
    std::u16string InstallationMarkerPath() const;
    bool InstallationMarked() const;

    // The version file's downloads (the network test's too): no larger than any data file may be,
    // and over within minutes (a server that trickles a byte at a time holds no run for ever).
    TransferBound versionFileBound{XmlParser::kMaxSourceBytes, 180};

    DownloaderConfig config;
    ProxyRecord proxy;
    IProgressDialog* dialog = nullptr;
    TDWUpdateManager manager;
    HttpTransfer http;
    uint32_t initialized = 0;
    uint32_t cancelled = 0;
    uint32_t maxPercent = 0;
    uint32_t errorLocation = 0;
    uint32_t errorValue = 0;
    // What the run changed and why it failed, for the line a silent run ends with.
    RunOutcome outcome;

    // "HTTP 404 for URL" when the last transfer got an error status, else the other cause given.
    std::string TransferCause(const std::u16string& url, std::string otherwise) const;
    // "what PATH: words of the last error" as a cause.
    static std::string PathCause(const char* what, const std::u16string& path);

private:
    void CopyVidToRegistry();
    // The components whose version the update changed, into the outcome.
    void NoteUpdatedComponents();
};

// The filter library's progress callback: CallbackSink at stage 67 with done / total; -1 once the
// user cancelled. Total 0 reports nothing.
int32_t OnNimbraProgress(double total, double done, void* context);

// Progress and cancellation entry of every step; 0 to go on, LR_CANCELLED once the user cancelled.
uint32_t CallbackSink(uint32_t stage, double fraction, Downloader* downloader);

// The overall percentage a stage report stands for; none for a stage that has no percentage.
std::optional<uint32_t> StagePercentage(uint32_t stage, double fraction);

// The localised stage text shown at exactly this percentage, or null.
const std::u16string* GetStageText(uint32_t percentage);

// Posts one usage event to the usage-report service; the answer is ignored.
void PostUsageEvent(const std::u16string& name, const std::u16string& value);

// The size check that ties a package file to a version-information file.
[[nodiscard]] bool CheckPackageIntegrity(const std::u16string& versionFile,
                                         const std::u16string& packageFile);

// The name of the installation marker in the backup folder.
inline constexpr const char16_t* INSTALLATION_MARKER_NAME = u"install.incomplete";

// Registers the process with the behaviour-monitoring driver: 1 when it accepted, else 0.
uint32_t Friendly(uint32_t processId);
