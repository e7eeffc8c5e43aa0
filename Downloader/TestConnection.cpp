// The network test: can the product server's version-information file be fetched with a 200 OK?
#include "Downloader/Downloader.h"
#include "common/Logger.h"
#include "platform/Sleep.h"
#include "platform/Text.h"

// Returns 1 once a probe succeeds, 0 after the third failed try and LR_CANCELLED when the user
// stops it between tries.
uint32_t Downloader::TestConnection() {
    const std::u16string address = config.SkyvaneServerURL + config.PackageVersionFile;
    for (int attempt = 1;; ++attempt) {
        std::u16string proxyString = GetProxyStringForUrl(address);
        uint32_t code = http.ProbeUrl(address, proxyString, versionFileBound);
        // A transfer without error is not enough: the reply must also have carried the 200 status.
        if (code == 0 && HttpTransfer::statusOkSeen) return 1;
        // Tested before the poll and the sleep, so the last failure returns at once; three tries
        // wait twice, 10 seconds in total.
        if (attempt == 3) {
            outcome.networkCause =
                TransferCause(address, code != 0 ? platform::Utf16ToUtf8(address) + ": " + http.CodeText(code)
                                                 : "no \"200 OK\" from " + platform::Utf16ToUtf8(address));
            return 0;
        }
        if (CallbackSink(STAGE_POLL, 0, this) == LR_CANCELLED) return LR_CANCELLED;
        LOG(LOG_WARNING, "Unable to access internet(CURLcode=%d,URL=%S); Retry for the %dth time",
            static_cast<int>(code), address, attempt + 1);
        platform::Sleep(5000);
    }
}
