// Pattern sets whose version is read straight from their file's header.
#include "Quenta.client.common/TDWManager.h"
#include "Quenta.client.common/TDWUpdaters.h"
#include "Quenta.module/PatternFile.h"
#include "TidewellLoader/TidewellLoader.h"
#include "common/FileUtility.h"
#include "common/Logger.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

// Takes a pattern set's version from the header at the start of its file, without loading an
// engine, and registers an updater for two such files. GetPatternFileVersion does the reading,
// while the PatternFileUpdater template supplies the name, type code and file name that tell the
// two apart.
extern const int kPatternFileUpdaterFamily = 1;

bool GetPatternFileVersion(TDWVersion* version, const std::u16string& patternPath,
                           const std::u16string& fileName) {
    std::u16string path = patternPath + platform::kPathSeparator + fileName;
    *version = TDWVersion{};
    FileHandle file = OpenForReadKeepTimes(path, platform::kFileShareRead, platform::kFileAttributeNormal);
    if (file == INVALID_FILE_HANDLE) return false;
    uint8_t header[PATTERN_HEADER_SIZE];
    uint32_t got = 0;
    bool read = platform::ReadFile(file, header, sizeof header, got);
    // Closed before the result is examined, so the early return below cannot leak the handle.
    platform::CloseHandle(file);
    // A file shorter than the header counts as unreadable, because the rest of the buffer was
    // never filled. The version is still zero at this point.
    if (!read || got < sizeof header) return false;
    *version = TDWVersion{PatternHeaderVersion(header), 0, 0};
    char text[20] = {};
    TidewellLoader::ZvuMakeQuarraPtnVersionString(version, text, sizeof text);
    text[sizeof text - 1] = '\0';
    LOG(LOG_TRACE, "Tirrow pattern %S version:%s", fileName, text);
    return true;
}

namespace {

// One class serves every file of this kind; the module folder is ignored because no library is
// needed.
template <const char16_t* Name_, uint32_t Type_, const char16_t* File_>
class PatternFileUpdater : public TDWComponentImpl {
public:
    static constexpr const char16_t* kName = Name_;
    PatternFileUpdater(uint32_t required, uint32_t doUpdate)
        : TDWComponentImpl(TDW_CLASS_PATTERN, Type_, required, doUpdate) {}
    const char16_t* Name() const override { return kName; }
    uint32_t GetLocalVersion(TDWVersion* version, const std::u16string&,
                             const std::u16string& patternPath) override {
        return GetPatternFileVersion(version, patternPath, File_) ? 1 : 0;
    }
};

// Named arrays with static storage are used because a string literal cannot itself be a template
// argument.
constexpr char16_t kSKVCleanName[] = u"SKVCleanPattern", kSKVCleanFile[] = u"SKVClean.ptn";
constexpr char16_t kWhitelistName[] = u"WhitelistPattern", kWhitelistFile[] = u"zvwlchk.ptn";

using SKVCleanPatternUpdater = PatternFileUpdater<kSKVCleanName, 0x48040030, kSKVCleanFile>;
using WhitelistPatternUpdater = PatternFileUpdater<kWhitelistName, 0x40800000, kWhitelistFile>;

const TDWUpdaterRegistration<SKVCleanPatternUpdater> registerSKVCleanPattern;
const TDWUpdaterRegistration<WhitelistPatternUpdater> registerWhitelistPattern;

}  // namespace
