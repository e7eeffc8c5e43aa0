// The package version-information file through SKVIniReader.
#include "Downloader/ManageConfig.h"
#include "FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string path = fuzz::WriteInput("version.xml", data, size, false);
    SKVIniReader reader;
    reader.Load(path);
    // The version parser on its own, with the input as text.
    PackageVersionInfo record;
    SKVIniReader::ParseVersion(
        platform::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size)), record);
    return 0;
}
