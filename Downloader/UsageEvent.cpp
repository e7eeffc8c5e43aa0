#include "Downloader/Downloader.h"
#include "Downloader/ManageConfig.h"
#include "common/QLXUtility.h"

void PostUsageEvent(const std::u16string& name, const std::u16string& value) {
    // The report address comes from the launcher's configuration, read the way the run reads it
    // (scrambled) but without its log lines: a run that ended before its configuration was loaded
    // (another instance running, say) still reports.
    DownloaderConfig config;
    if (!config.LoadThrough<XOrEncryptBufferProvider>(DownloaderConfig::kFileName)) return;
    PostQLXEvent(name, value, config.QLXURL, u"");
}

void Downloader::PostUsageEvent(const std::u16string& name, const std::u16string& value) const {
    if (config.loadedScrambled) {
        PostQLXEvent(name, value, config.QLXURL, u"");
        return;
    }
    ::PostUsageEvent(name, value);
}
