/*
 * Drives one launcher run up to starting the scanner and keeps the progress, cancellation and
 * error state its steps share. Run takes the single-instance lock, tests the network, updates
 * package, components and filter, then checks integrity and launches; without a connection it
 * skips the updates. Between steps it calls CallbackSink, which turns a stage into a percentage,
 * posts it to the dialog and answers whether the user cancelled. The highest percentage reached
 * also goes into the code SetErrorLocation builds.
 */
#include "Downloader/Downloader.h"

#include <memory>
#include <optional>

#include "Quenta.client.common/DLStringReader.h"
#include "common/FileUtility.h"
#include "common/GetGUIDInternal.h"
#include "common/Logger.h"
#include "common/XmlParser.h"
#include "platform/LastError.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Sleep.h"
#include "platform/Text.h"

Downloader::Downloader() = default;

Downloader::~Downloader() {
    initialized = 0;
}

// Only the first failure is kept; acceptsCause tells whether this call was the one recorded. The
// code is never 0, so 0 can stand for "no failure yet". Location 1035 at 65 percent gives
// 1133000000 + 103500 + 65 = 1133103565; 100 percent wraps to 00.
void Downloader::SetErrorLocation(uint32_t location, uint32_t value) {
    outcome.acceptsCause = errorLocation == 0;
    if (errorLocation != 0) return;
    errorValue = value;
    errorLocation = 1133000000u + (location % 10000u) * 100u + (maxPercent % 100u);
}

namespace {

// Truncation towards zero, wrapped to 32 bits as an unsigned percentage; a value far outside that
// range (or not a number) would make the plain conversion undefined and counts as 0.
uint32_t TruncatedPercentage(double value) {
    if (!(value > -4294967296.0 && value < 4294967296.0)) return 0;
    // The step through int64_t keeps negative values defined: -1.0 becomes 4294967295, while -0.5
    // becomes 0.
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}

}  // namespace

// Fixed stages are their own percentage; the three long ones spread the fraction over a range: 10
// to 35, 50 to 65 and 67 to 92. Half of the package download is 10 + 12.5, cut to 22.
std::optional<uint32_t> StagePercentage(uint32_t stage, double fraction) {
    switch (stage) {
        case STAGE_CHECK_NETWORK:
        case STAGE_CHECK_PKG:
        case STAGE_APPLY_NEW_PKG:
        case STAGE_PKG_DONE:
        case STAGE_CHECK_TDW:
        case STAGE_TDW_DONE:
        case STAGE_NIMBRA_DONE:
        case STAGE_CHECK_INTEGRITY:
        case STAGE_LAUNCHED:
            return stage;
        case STAGE_DOWNLOAD_PKG:
            return TruncatedPercentage(10 + fraction * 25);
        case STAGE_DOWNLOAD_TDW:
            return TruncatedPercentage(50 + fraction * 15);
        case STAGE_NIMBRA:
            return TruncatedPercentage(67 + fraction * 25);
        default:
            return std::nullopt;
    }
}

// True also comes back when the tries are used up, so the attempt must leave its own result where
// the caller can see it. With tries = 3 there are at most three attempts and two waits; with 0
// there is still one attempt.
bool Downloader::Retry(uint32_t tries, const std::function<bool()>& attempt,
                       const std::function<void(uint32_t next)>& retrying) {
    constexpr uint32_t kRetryWaitMs = 2000;
    for (uint32_t done = 1;; ++done) {
        if (attempt() || done >= tries) return true;
        if (CallbackSink(STAGE_POLL, 0, this) == LR_CANCELLED) return false;
        retrying(done + 1);
        platform::Sleep(kRetryWaitMs);
    }
}

uint32_t CallbackSink(uint32_t stage, double fraction, Downloader* downloader) {
    if (fraction > 1.0) {
        LOG(LOG_WARNING, "CallbackSink():unexpected local-progress %f", fraction);
        fraction = 1.0;
    }
    std::optional<uint32_t> known = StagePercentage(stage, fraction);
    if (!known) LOG(LOG_WARNING, "CallbackSink():unexpected stage=%lu", stage);
    uint32_t percentage = known.value_or(0);

    IProgressDialog* dialog = downloader->dialog;
    // Without a dialog nobody can cancel, and maxPercent isn't raised here, so error codes of such
    // runs end in 00 while it is 0.
    if (!dialog) return 0;
    dialog->PostToWindow(WM_DL_PROGRESS, percentage, 0);
    // Only ever raised: a poll counts as percentage 0 and must not lower the mark.
    if (percentage > downloader->maxPercent) downloader->maxPercent = percentage;
    bool flag;
    {
        // The lock covers just the read of the flag, which the dialog shares with this worker.
        CLockEvent::Guard guard(dialog->DialogLock());
        flag = dialog->CancelFlag();
    }
    downloader->cancelled = flag ? 1 : 0;
    return flag ? LR_CANCELLED : 0;
}

// Values between the listed ones give null, as do stages without a text, such as 45 or 65.
const std::u16string* GetStageText(uint32_t percentage) {
    using namespace Quenta::client;
    uint32_t key;
    switch (percentage) {
        case 0:
            key = L10N_STAGE_STARTUP;
            break;
        case 5:
            key = L10N_STAGE_CHECK_NETWORK;
            break;
        case 8:
            key = L10N_STAGE_CHECK_PKG;
            break;
        case 10:
            key = L10N_STAGE_DOWNLOAD_PKG;
            break;
        case 38:
            key = L10N_STAGE_APPLY_NEW_PKG;
            break;
        case 48:
            key = L10N_STAGE_CHECK_TDW;
            break;
        case 50:
            key = L10N_STAGE_DOWNLOAD_TDW;
            break;
        case 95:
            key = L10N_STAGE_CHECK_INTEGRITY;
            break;
        default:
            return nullptr;
    }
    return DLStringReader::GetInstance().GetString(key);
}

// lastStatus belongs to the latest transfer, so ask before starting another. It is 0 when no
// response came, and then the other cause is used.
std::string Downloader::TransferCause(const std::u16string& url, std::string otherwise) const {
    if (http.lastStatus >= 400)
        return "HTTP " + std::to_string(http.lastStatus) + " for " + platform::Utf16ToUtf8(url);
    return otherwise;
}

// Reads the last error itself, so call it right after the operation that failed.
std::string Downloader::PathCause(const char* what, const std::u16string& path) {
    return std::string(what) + " " + platform::Utf16ToUtf8(path) + ": " +
           platform::ErrorText(platform::GetLastError());
}

bool Downloader::LoadMainProgramConfig(SkyvaneConfigReader& reader) {
    reader.scrambled = 1;
    return reader.Load(JoinPath(config.SkyvanePath, u"config.xml"), config.SkyvanePath);
}

void Downloader::CopyVidToRegistry() {
    std::u16string current;
    if (!platform::RegGetString(SKYVANE_REGISTRY_KEY, u"VID", current)) current.clear();
    // An existing VID survives only if migrateVID is exactly "true"; with any other value, "True"
    // included, the configured VID replaces it.
    if (!current.empty() && config.migrateVID == u"true") return;
    // A failed write leaves the old value; the run does not depend on it.
    platform::RegSetValue(SKYVANE_REGISTRY_KEY, u"VID", platform::RegValueFromString(config.VID));
}

uint32_t Downloader::Run(IProgressDialog* progressDialog, bool silent) {
    // Checked before anything is touched, so a wrong call takes no lock and changes no state.
    if (!silent && !progressDialog) return RUN_INVALID_PARAMETER;
    dialog = progressDialog;

    if (Friendly(platform::GetCurrentProcessId()) == 1)
        LOG(LOG_TRACE, "Friendly(TIR) Success");
    else
        LOG(LOG_WARNING, "Friendly(): no friend.");

    char guid[MACHINE_GUID_BUFFER];
    GetMachineGUID(guid);
    platform::NamedMutex instanceLock;  // released and closed on every way out
    if (!instanceLock.Create(std::string(guid) + "_skvlauncher") || !instanceLock.TryAcquire()) {
        LOG(LOG_NOTICE, "An instance is already running.");
        return LR_ALREADY_RUNNING;
    }

    if (!Initialize()) return LR_INTERNAL_ERROR;
    CopyVidToRegistry();

    auto cancelledAt = [this](uint32_t stage) {
        if (CallbackSink(stage, 0, this) != LR_CANCELLED) return false;
        LOG(LOG_TRACE, "Canceled by user.");
        return true;
    };
    if (cancelledAt(STAGE_CHECK_NETWORK)) return LR_CANCELLED;

    bool connected = TestConnection() != 0;
    if (connected)
        LOG(LOG_NOTICE, "Test connection successful.");
    else
        LOG(LOG_WARNING, "No internet connection:");
    uint32_t networkFailed = 0;

    if (connected) {
        LauncherResult result = UpdateProgramPackage(networkFailed, silent);
        if (result != LR_SUCCESS) return result;

        // Read only after the package step has succeeded, so the values come from the package now
        // in place.
        auto reader = std::make_unique<SkyvaneConfigReader>();
        if (!LoadMainProgramConfig(*reader)) {
            // Saved first, because the calls below could change the last error.
            uint32_t error = platform::GetLastError();
            SetErrorLocation(1035, error);
            outcome.NoteFailure(LastDataFileProblem());
            LOG(LOG_ERROR, "Fail reading Quenta config %lu", error);
            return LR_INTERNAL_ERROR;
        }
        result = UpdateComponents(reader->patternFolder, networkFailed);
        if (result != LR_SUCCESS) return result;
        if (cancelledAt(STAGE_NIMBRA)) return LR_CANCELLED;
        // Only a cancellation ends the run here; after any other result it goes on to the
        // integrity check.
        if (UpdateNimbraFilter(*reader) == LR_CANCELLED) return LR_CANCELLED;
        if (cancelledAt(STAGE_NIMBRA_DONE)) return LR_CANCELLED;
    }

    if (cancelledAt(STAGE_CHECK_INTEGRITY)) return LR_CANCELLED;
    LOG(LOG_TRACE, "Confirm program integrity before launch...");
    if (!ConfirmIntegrity()) {
        LOG(LOG_ERROR, "Skyvane missing some components. Quit now.");
        // Missing components count as a network failure if there was no connection or an update
        // step set networkFailed; otherwise the failure is internal.
        if (!connected || networkFailed) {
            SetErrorLocation(1068, 0);
            return LR_NETWORK_ERROR;
        }
        SetErrorLocation(1072, 0);
        return LR_INTERNAL_ERROR;
    }

    // Let go before the launch, so the lock isn't held while the scanner is being started.
    instanceLock.Release();
    LOG(LOG_TRACE, "Launching Skyvane ...");
    if (!silent) {
        if (!LaunchMainProgram()) return LR_INTERNAL_ERROR;
        outcome.scannerStarted = true;
    }
    // The answer is ignored: a cancellation after the launch changes nothing.
    CallbackSink(STAGE_LAUNCHED, 0, this);

    // A silent run reports the missing connection even though the integrity check passed; window
    // mode returns success.
    if (silent && !connected) return LR_NETWORK_ERROR;
    return LR_SUCCESS;
}
