// "DLConfig.xml" through DownloaderConfig::LoadConfig, scrambled as deployed.
#include "Downloader/ManageConfig.h"
#include "FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::WriteInput("DLConfig.xml", data, size, true);
    fuzz::InFolder here;
    DownloaderConfig config;
    config.scrambledConfig = 1;
    if (config.LoadConfig()) {
        (void)config.LocalVersionFilePath();
        (void)config.TempVersionFilePath();
    }
    return 0;
}
