// The scanner's "config.xml" through SkyvaneConfigReader, as the reader sees it once unscrambled.
// The pattern folder always ends absolute; a read that fails leaves the fields as they were.
#include <cstdlib>

#include "Downloader/ManageConfig.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int once = [] { return ::setenv("SKVFUZZ_FOLDER", "/srv/patterns", 1); }();
    (void)once;
    fuzz::FormatEveryLogLine();
    SkyvaneConfigReader reader;
    reader.patternFolder = u"/before";
    reader.nimbraServer = u"before";
    reader.nimbraEnabled = true;

    MemoryXmlBufferProvider source(fuzz::Bytes(data, size));
    if (reader.LoadFrom(source, u"config.xml", u"/main")) {
        const std::u16string& folder = reader.patternFolder;
        fuzz::Require(!folder.empty() && (folder[0] == u'/' || folder.find(u':') != std::u16string::npos));
    } else {
        fuzz::Require(reader.patternFolder == u"/before" && reader.nimbraServer == u"before" &&
                      reader.nimbraEnabled);
    }
    fuzz::Require(reader.elementPath.empty() && reader.inNimbraModule == 0);
    return 0;
}
