// The Dresk family: the cleanup engine and its pattern, both read through the engine library.
#include "Quenta.client.common/TDWManager.h"
#include "Quenta.client.common/TDWUpdaters.h"
#include "Quenta.module/DLLDresk.h"
#include "TidewellLoader/TidewellLoader.h"
#include "common/Logger.h"
#include "platform/Text.h"

// Finds the installed versions of the Dresk engine and its pattern by running the engine itself,
// and registers an updater for each. Both readers load the library from the module folder, open a
// DreskSession, query through its context and convert the answer to a TDWVersion. They zero the
// version first, so a failed read leaves zeros along with false. The constant is declared extern
// because a namespace-scope const is otherwise private to its file, and TDWUpdaterRegistry::Find
// has to refer to it.
extern const int kDreskUpdaterFamily = 1;

namespace {

// Releases what a reader obtained from the engine, on every path.
class DreskSession {
public:
    explicit DreskSession(DLLDresk& engine) : engine_(engine) {}
    ~DreskSession() {
        // Shutting the engine down cannot change a reader's result; its codes are not needed.
        if (hasContext_) (void)engine_.myDreskQuitScanContext(context);
        // Comes after the context release, the reverse of the order in Open. When only the context
        // call failed, this is the one cleanup step that runs.
        if (initialized_) (void)engine_.myUninitializeDRE();
    }
    // Starts the engine and opens a scan context; caller names the reader in the log.
    [[nodiscard]] bool Open(const char* caller) {
        uint32_t code = engine_.myInitializeDRE();
        if (code != 0) {
            LOG(LOG_ERROR, "DreskUpdater::%s() myInitializeDRE failed(%x)", caller, code);
            return false;
        }
        // Set before the context is requested, so a failure of the next call still makes the
        // destructor shut the engine down.
        initialized_ = true;
        code = engine_.myDreskInitScanContext(&context, 0);
        if (code != 0) {
            LOG(LOG_ERROR, "DreskUpdater::%s() DreskInitScanContext failed(%x)", caller, code);
            return false;
        }
        hasContext_ = true;
        return true;
    }
    // Meaningful only after Open returned true. The flag hasContext_, not this value, decides
    // whether it is released.
    uint32_t context = 0;

private:
    // The engine object must outlive the session. The readers declare it first, so reverse
    // destruction order ends the session before the engine object goes.
    DLLDresk& engine_;
    bool initialized_ = false;
    bool hasContext_ = false;
};

// Hands back the engine's status through code; callers check it before they use the returned text.
std::u16string ReadText(DLLDresk& engine, uint32_t context, uint32_t id, uint32_t& code) {
    char16_t buffer[DRESK_TEXT_CHARS] = {};
    uint32_t chars = DRESK_TEXT_CHARS;
    code = engine.myDreskGetStringInfo(context, id, buffer, &chars);
    // Ends the text inside the buffer even if the engine filled every element, because the
    // conversion to a string reads up to a null.
    buffer[DRESK_TEXT_CHARS - 1] = u'\0';
    return buffer;
}

}  // namespace

bool getDreskEngineVersion(TDWVersion* version, const std::u16string& modulePath) {
    *version = TDWVersion{};
    DLLDresk engine;
    if (!engine.EnsureLoaded(ReaderModuleFolder(modulePath))) return false;
    DreskSession session(engine);
    if (!session.Open("getDreskEngineVersion")) return false;
    uint32_t code = 0;
    std::u16string engineText = ReadText(engine, session.context, DRESK_STRING_VER, code);
    if (code != 0) {
        LOG(LOG_ERROR, "DreskUpdater::getDreskEngineVersion() DreskGetStringInfo(Dresk_VER) failed=%x", code);
        return false;
    }
    std::u16string buildText = ReadText(engine, session.context, DRESK_STRING_BUILD_NUMBER, code);
    if (code != 0) {
        LOG(LOG_ERROR,
            "DreskUpdater::getDreskEngineVersion() DreskGetStringInfo(Dresk_BUILD_NUMBER) failed=%x", code);
        return false;
    }
    // The build is a separate engine string, so the two are joined for parsing: "7.5" and "1020"
    // become "7.5.1020".
    std::u16string text = engineText + u"." + buildText;
    *version = TidewellLoader::ZvuMakeVersionBuild(platform::Utf16ToUtf8(text).c_str());
    LOG(LOG_TRACE, "Dresk engine version:%S", text);
    return true;
}

bool getDreskPatternVersion(TDWVersion* version, const std::u16string& modulePath,
                            const std::u16string& patternPath) {
    *version = TDWVersion{};
    DLLDresk engine;
    if (!engine.EnsureLoaded(ReaderModuleFolder(modulePath))) return false;
    DreskSession session(engine);
    if (!session.Open("getDreskPatternVersion")) return false;
    // The engine must know the pattern folder before it is asked for the pattern's version.
    uint32_t code =
        engine.myDreskSetStringInfo(session.context, DRESK_STRING_PATTERN_DIR, patternPath.c_str());
    if (code != 0) {
        LOG(LOG_ERROR, "DreskUpdater::getDreskPatternVersion() DreskSetStringInfo(PATTERN_DIR) failed=%x",
            code);
        return false;
    }
    // A pattern version is one number, stored whole in the first field with the other two left at
    // zero.
    uint32_t number = 0;
    code = engine.myDreskGetValueInfo(session.context, DRESK_VALUE_PATTERN_VER, &number);
    if (code != 0) {
        LOG(LOG_ERROR, "DreskUpdater::getDreskPatternVersion() DreskGetValueInfo(PATTERN_VER) failed=%x",
            code);
        return false;
    }
    *version = TDWVersion{number, 0, 0};
    LOG(LOG_TRACE, "Dresk pattern version:%d", number);
    return true;
}

namespace {

// Ignores the pattern folder, since the engine's version depends on the module folder alone. The
// inherited Purge deletes nothing and reports success.
class DreskEngineUpdater : public TDWComponentImpl {
public:
    static constexpr const char16_t* kName = u"DreskEngine";
    DreskEngineUpdater(uint32_t required, uint32_t doUpdate)
        : TDWComponentImpl(TDW_CLASS_ENGINE, 0x40020000, required, doUpdate) {}
    const char16_t* Name() const override { return kName; }
    uint32_t GetLocalVersion(TDWVersion* version, const std::u16string& modulePath,
                             const std::u16string&) override {
        return getDreskEngineVersion(version, modulePath) ? 1 : 0;
    }
};

class DreskPatternUpdater : public TDWComponentImpl {
public:
    static constexpr const char16_t* kName = u"DreskPattern";
    DreskPatternUpdater(uint32_t required, uint32_t doUpdate)
        : TDWComponentImpl(TDW_CLASS_PATTERN, 0x800, required, doUpdate) {}
    const char16_t* Name() const override { return kName; }
    uint32_t GetLocalVersion(TDWVersion* version, const std::u16string& modulePath,
                             const std::u16string& patternPath) override {
        return getDreskPatternVersion(version, modulePath, patternPath) ? 1 : 0;
    }
};

// Constructing these objects during static initialisation enters both classes in the registry
// under their kName.
const TDWUpdaterRegistration<DreskEngineUpdater> registerDreskEngine;
const TDWUpdaterRegistration<DreskPatternUpdater> registerDreskPattern;

}  // namespace
