// "DLConfig.xml" through DownloaderConfig::LoadConfig, as the reader sees it once unscrambled. A
// read that fails leaves every setting as it was.
#include "Downloader/ManageConfig.h"
#include "FuzzInput.h"

namespace {

// Member pointers let one loop seed these texts and another compare them; a text setting missing
// from this table goes unchecked after a failed load.
constexpr std::u16string DownloaderSettings::*kTexts[] = {
    &DownloaderSettings::SkyvanePath,
    &DownloaderSettings::ModulePath,
    &DownloaderSettings::QLXURL,
    &DownloaderSettings::VID,
    &DownloaderSettings::migrateVID,
    &DownloaderSettings::BackupPath,
    &DownloaderSettings::PackageFileName,
    &DownloaderSettings::TDWLibraryPath,
    &DownloaderSettings::PackageVersionFile,
    &DownloaderSettings::TDWServerURL,
    &DownloaderSettings::SkyvaneServerURL,
    &DownloaderSettings::SkyvaneWebsiteURL,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FormatEveryLogLine();
    DownloaderConfig config;
    for (auto field : kTexts) config.*field = u"before";
    // A successful load may add components behind this entry but must keep it first; only its name
    // is compared.
    config.components.push_back({u"kept", 1, 0});

    MemoryXmlBufferProvider source(fuzz::Bytes(data, size));
    if (config.LoadConfig(source)) {
        (void)config.LocalVersionFilePath();
        (void)config.TempVersionFilePath();
        fuzz::Require(!config.components.empty() && config.components[0].name == u"kept");
    } else {
        for (auto field : kTexts) fuzz::Require(config.*field == u"before");
        // The size check catches components left behind by a load that failed partway: one extra
        // entry after "kept" makes the size 2 and traps, though the first name still matches.
        fuzz::Require(config.components.size() == 1 && config.components[0].name == u"kept");
    }
    return 0;
}
