// The scanner's "config.xml" through SkyvaneConfigReader, scrambled as deployed.
#include <cstdlib>

#include "Downloader/ManageConfig.h"
#include "FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int once = [] { return ::setenv("SKVFUZZ_FOLDER", "/srv/patterns", 1); }();
    (void)once;
    const std::u16string path = fuzz::WriteInput("config.xml", data, size, true);
    SkyvaneConfigReader reader;
    reader.scrambled = 1;
    reader.Load(path, u"/main");
    return 0;
}
