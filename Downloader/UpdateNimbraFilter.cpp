/*
 * Updates the filter through a library loaded at run time: load it, initialize it with the proxy
 * and machine identifier, ask the server what it offers, and install that if there is anything to
 * fetch. Both server calls go through Retry, and the install reports progress and cancelling
 * through OnNimbraProgress. The steps run inside a lambda that sets the result and returns early,
 * so one shared ending settles the filter's outcome and shuts the library down whichever step was
 * the last.
 */
#include "Downloader/Downloader.h"
#include "Downloader/NimbraUpdater.h"
#include "common/GetGUIDInternal.h"
#include "common/GetProxy.h"
#include "common/Logger.h"
#include "platform/LastError.h"

namespace {

constexpr uint32_t kNimbraTries = 3;

}  // namespace

// The total comes before the amount done: 200 and 50 report 0.25. A total of 0 is answered with 0,
// to go on, since no fraction can be formed. A cancel is answered with -1.
int32_t OnNimbraProgress(double total, double done, void* context) {
    if (total == 0) return 0;
    return CallbackSink(STAGE_NIMBRA, done / total, static_cast<Downloader*>(context)) == LR_CANCELLED ? -1
                                                                                                       : 0;
}

// A disabled filter counts as success and leaves outcome.filter at NotChecked.
LauncherResult Downloader::UpdateNimbraFilter(SkyvaneConfigReader& reader) {
    if (!reader.nimbraEnabled) {
        LOG(LOG_NOTICE, "Nimbra disabled. Won't check for update");
        return LR_SUCCESS;
    }
    LOG(LOG_NOTICE, "Nimbra enabled. Update bloom filter now...");

    auto updater = std::make_unique<NimbraUpdater>();
    LauncherResult result = LR_SUCCESS;
    // Called on the spot. A return inside leaves only these steps, never the function, so the
    // shutdown below is not skipped; result has to be set before each early return.
    [&] {
        if (!updater->binding.LoadAPI(config.SkyvanePath)) {
            SetErrorLocation(862, platform::GetLastError());
            result = LR_INTERNAL_ERROR;
            return;
        }
        LOG(LOG_TRACE, "NimbraUpdater.Load()");

        ProxyInfo proxyInfo;
        // Finding no proxy is not a failure: Init then gets 0 as its proxy flag.
        const bool proxyFound = GetProxy(reader.nimbraServer.c_str(), proxyInfo);
        char guid[MACHINE_GUID_BUFFER];
        GetMachineGUID(guid);
        if (!updater->Init(reader.patternFolder, config.BackupPath, reader.patternFolder, reader.nimbraServer,
                           proxyFound ? 1 : 0, proxyInfo.host, proxyInfo.port, guid)) {
            SetErrorLocation(882, 0);
            result = LR_INTERNAL_ERROR;
            return;
        }
        LOG(LOG_TRACE, "NimbraUpdater.Init()");

        DLLNimbraHdler& library = updater->binding;
        nimbra::PatternInfo info{};
        uint32_t timeout = 6000;
        nimbra::Result code = nimbra::kOk;
        // Retry answers false only for a cancel; running out of tries shows in code, which keeps
        // the last try's answer. Both must therefore be tested, the cancel first.
        bool polled = Retry(
            kNimbraTries,
            [&] {
                code = library.pNimbraQueryRemoteServerPtnInfo(&updater->serverRecord, &updater->sslOptions,
                                                               &timeout, &info);
                return code == nimbra::kOk;
            },
            [&](uint32_t next) {
                LOG(LOG_WARNING, "QueryServerPtnInfo() failed %d; Retry for the %dth time.",
                    static_cast<int>(code), static_cast<int>(next));
            });
        if (!polled) {
            result = LR_CANCELLED;
            return;
        }
        if (code != nimbra::kOk) {
            // No cause is noted for this failure, so the run's summary falls back on the recorded
            // value.
            SetErrorLocation(905, code);
            if (code == nimbra::kNetworkError) {
                LOG(LOG_ERROR, "NimbraQueryRemoteServerPtnInfo() NIMBRA_NETWORK_ERROR");
                result = LR_NETWORK_ERROR;
            } else {
                LOG(LOG_ERROR, "NimbraQueryRemoteServerPtnInfo() Error=%X", code);
                result = LR_INTERNAL_ERROR;
            }
            return;
        }

        LOG(LOG_NOTICE, "QueryPtnInfoResult Ver=%lu,Size=%f,ErrCode=%lu", info.version, info.size,
            info.errorCode);
        // A size of exactly 0 is the answer for a filter that is already current, so the download
        // is skipped.
        if (info.size == 0.0) {
            LOG(LOG_NOTICE, "Nimbra no need update");
            outcome.filter = RunOutcome::Filter::Current;
            result = LR_SUCCESS;
            return;
        }

        uint32_t detail = 0;
        polled = Retry(
            kNimbraTries,
            [&] {
                // Asks for the version the query just returned. The context must be this
                // Downloader, because OnNimbraProgress casts it back to one.
                code = library.pNimbraTryUpdateSmartFilterComponents(info.version, &updater->serverRecord,
                                                                     &updater->sslOptions, 0,
                                                                     &OnNimbraProgress, this, &detail);
                return code == nimbra::kOk;
            },
            [&](uint32_t next) {
                LOG(LOG_WARNING, "TryUpdateBloomFilter() failed %d; Retry for the %dth time.",
                    static_cast<int>(code), static_cast<int>(next));
            });
        if (!polled) {
            result = LR_CANCELLED;
            return;
        }
        if (code == nimbra::kOk) {
            LOG(LOG_NOTICE, "Nimbra updated successfully");
            outcome.filter = RunOutcome::Filter::Updated;
            result = LR_SUCCESS;
            return;
        }
        // The library's detail number is recorded as the value, and the code goes into the cause.
        // NoteFailure has to follow directly: it keeps the cause only while this failure, as the
        // run's first, still accepts one.
        SetErrorLocation(945, detail);
        outcome.NoteFailure("the filter update failed (code " + std::to_string(static_cast<int>(code)) +
                            ", detail " + std::to_string(detail) + ")");
        if (code == nimbra::kNetworkError) {
            LOG(LOG_ERROR, "NimbraTryUpdateSmartFilterComponents() NIMBRA_NETWORK_ERROR detail(%lu)", detail);
            result = LR_NETWORK_ERROR;
        } else if (code == nimbra::kCancelled) {
            LOG(LOG_TRACE, "NimbraTryUpdateSmartFilterComponents() canceled by user.");
            result = LR_CANCELLED;
        } else {
            LOG(LOG_ERROR, "NimbraTryUpdateSmartFilterComponents() Error=%X detail(%lu)", code, detail);
            result = LR_INTERNAL_ERROR;
        }
    }();

    // A cancelled update is not a failed one: the filter's outcome stays as it was, and the
    // summary says nothing about it.
    if (result != LR_SUCCESS && result != LR_CANCELLED) outcome.filter = RunOutcome::Filter::Failed;
    // When the library could not be loaded, Init was never called and the shutdown function must
    // not be used.
    if (updater->initialized) {
        // The library's own shutdown answer changes nothing for the run.
        (void)updater->binding.pNimbraHandlerDeinitialize();
    }
    // The updater owns the binding, so it may go only after the shutdown call made through it.
    updater.reset();
    return result;
}
