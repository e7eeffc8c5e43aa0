// The package version-information file through SKVIniReader, and the version parser on the input
// as text. A read that fails leaves every field as it was.
#include "Downloader/ManageConfig.h"
#include "FuzzInput.h"
#include "platform/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FormatEveryLogLine();
    SKVIniReader reader;
    reader.package = {7, 8, 9, u"lang", u"channel"};
    reader.minimum = {1, 2, 3, u"", u""};
    reader.packageSize = 5;
    reader.packageFilePath = u"before";
    reader.updateLauncher = false;

    MemoryXmlBufferProvider source(fuzz::Bytes(data, size));
    if (!reader.LoadFrom(source, u"version.xml")) {
        const PackageVersionInfo& p = reader.package;
        fuzz::Require(p.major == 7 && p.minor == 8 && p.build == 9 && p.language == u"lang" &&
                      p.channel == u"channel");
        fuzz::Require(CompareVersions(reader.minimum, {1, 2, 3, u"", u""}) == 0);
        fuzz::Require(reader.packageSize == 5 && reader.packageFilePath == u"before" &&
                      !reader.updateLauncher);
    }

    PackageVersionInfo record;
    if (SKVIniReader::ParseVersion(platform::Utf8ToUtf16(fuzz::Bytes(data, size)), record))
        fuzz::Require(record.major != 0 && record.major != UINT32_MAX);
    return 0;
}
