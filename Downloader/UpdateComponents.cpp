// The component step of a run and the update library's progress callback.
#include "Downloader/Downloader.h"
#include "common/Logger.h"
#include "platform/Sleep.h"
#include "platform/Text.h"

namespace {

// Twelve tries have eleven waits between them, so the waiting alone can take up to 66 seconds.
constexpr int kServerCheckTries = 12;
constexpr uint32_t kServerCheckWaitMs = 6000;

// The current file's total size from the last "start of file" event; one update runs at a time.
uint32_t g_currentFileSize = 0;

}  // namespace

// Returns 1 to let the update go on and 0 to stop it. The context must be the Downloader, since it
// is cast back without a check.
int32_t OnTDWProgress(int32_t event, int64_t value, void* context) {
    switch (event) {
        case ZVU_EVENT_START_GET_FILE:
            LOG(LOG_TRACE, "TDW Zvu_START_GET_FILE");
            g_currentFileSize = static_cast<uint32_t>(value);
            break;
        case ZVU_EVENT_GET_FILE:
            // A size of 0 would divide by zero, so such a file reports no progress and is not
            // polled for cancelling. With a size of 1024, a value of 256 is passed on as 0.25.
            if (g_currentFileSize != 0 &&
                CallbackSink(STAGE_DOWNLOAD_TDW,
                             static_cast<double>(value) / static_cast<double>(g_currentFileSize),
                             static_cast<Downloader*>(context)) == LR_CANCELLED)
                return 0;
            break;
        case ZVU_EVENT_START_UPDATE:
            LOG(LOG_TRACE, "TDW Zvu_START_UPDATE");
            break;
        case ZVU_EVENT_END_UPDATE:
            LOG(LOG_TRACE, "TDW Zvu_END_UPDATE");
            break;
        default:
            break;
    }
    return 1;
}

// Lists the components whose version differs from the one before the update. It relies on
// manager.records running parallel to manager.components, with the same index for the same
// component, and is called only after Update() succeeded.
void Downloader::NoteUpdatedComponents() {
    auto text = [](const TDWVersion& v) {
        return platform::Utf8ToUtf16(std::to_string(v.major) + "." + std::to_string(v.minor));
    };
    for (size_t i = 0; i < manager.components.size() && manager.records; ++i) {
        if (!manager.components[i]->DoUpdate()) continue;  // a check-only record's result was never installed
        const TDWComponentRecord& record = manager.records[i];
        // The build number counts as a change although the text shows only major and minor, so an
        // entry may read "name 1.2 -> 1.2".
        const bool changed = record.result.major != record.origin.major ||
                             record.result.minor != record.origin.minor ||
                             record.result.build != record.origin.build;
        // A result of 0.0 is taken as no version at all and not listed.
        if (!changed || (record.result.major == 0 && record.result.minor == 0)) continue;
        outcome.componentsUpdated.push_back(std::u16string(manager.components[i]->Name()) + u" " +
                                            text(record.origin) + u" -> " + text(record.result));
    }
}

// LR_SUCCESS means that the run may go on, not that components were updated: a failed
// initialization and a network failure return it too. Network trouble is told through
// networkFailed, which is set to 1 here but never cleared, so the caller must start it at 0.
LauncherResult Downloader::UpdateComponents(const std::u16string& patternFolder, uint32_t& networkFailed) {
    LOG(LOG_INFO, "Tidewell");
    // A manager that is already initialized is used again as it is.
    if (!manager.initialized &&
        !manager.InitializeUpdaters(config.TDWLibraryPath, config.BackupPath, config.ModulePath,
                                    patternFolder, config.TDWServerURL, proxy.enabled, proxy.host, proxy.port,
                                    proxy.user, proxy.password)) {
        LOG(LOG_ERROR, "Failed TDWUpdateManager::InitializeUpdaters()");
        return LR_SUCCESS;
    }
    if (CallbackSink(STAGE_CHECK_TDW, 0, this) == LR_CANCELLED) {
        LOG(LOG_TRACE, "Canceled by user.");
        return LR_CANCELLED;
    }
    manager.GetVersionLocal();

    uint32_t code = TDW_MANAGER_OK;
    for (int attempt = 1; attempt <= kServerCheckTries; ++attempt) {
        code = manager.GetVersionServer();
        // The last try leaves the loop before the poll and the wait, with its code kept for the
        // test below.
        if (code == TDW_MANAGER_OK || attempt == kServerCheckTries) break;
        // Polling before each wait lets a cancel end the step without sitting out the remaining
        // tries.
        if (CallbackSink(STAGE_POLL, 0, this) == LR_CANCELLED) return LR_CANCELLED;
        LOG(LOG_WARNING, "TDW query version failed; Retry for the %dth time", attempt + 1);
        platform::Sleep(kServerCheckWaitMs);
    }
    manager.LogComponents();
    if (code != TDW_MANAGER_OK) {
        LOG(LOG_ERROR, "Error querying components version(s).");
        // Only a network failure is passed over here; another query error ends the step with
        // LR_INTERNAL_ERROR.
        if (code == TDW_MANAGER_NETWORK) {
            networkFailed = 1;
            return LR_SUCCESS;
        }
        return LR_INTERNAL_ERROR;
    }

    if (CallbackSink(STAGE_DOWNLOAD_TDW, 0, this) == LR_CANCELLED) {
        LOG(LOG_TRACE, "Canceled by user.");
        return LR_CANCELLED;
    }
    code = manager.Update();
    if (code == TDW_MANAGER_OK) {
        manager.LogComponents();
        NoteUpdatedComponents();
        // The step goes on whatever the purge reports; the purge has logged its failures.
        (void)manager.PurgeComponents();
    } else if (code == TDW_MANAGER_NETWORK) {
        networkFailed = 1;
    }
    // Reached after a failed update as well as a good one. A cancel here still returns
    // LR_CANCELLED, even though components may already have been installed and noted.
    if (CallbackSink(STAGE_TDW_DONE, 0, this) == LR_CANCELLED) {
        LOG(LOG_TRACE, "Canceled by user.");
        return LR_CANCELLED;
    }
    LOG(LOG_OUTPUT, "Tidewell");
    return LR_SUCCESS;
}
