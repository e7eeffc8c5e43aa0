// The Quarra family: the engine and the six pattern sets the engine reads by file-name prefix.
#include <cstdio>

#include "Quenta.client.common/TDWManager.h"
#include "Quenta.client.common/TDWUpdaters.h"
#include "Quenta.module/DLLQuarra.h"
#include "TidewellLoader/TidewellLoader.h"
#include "common/Logger.h"
#include "platform/Text.h"

// Runs the Quarra engine to read its own version, read the versions of its pattern sets and purge
// their old copies, and registers the updaters that do so. Each operation loads the library, opens
// a QuarraSession, makes its engine calls and closes the session explicitly, since a failed close
// fails the whole operation. The version readers return a TDWVersion with no separate status, so
// failure shows up as a zero version. Pattern sets share one template and differ in name, type
// code and file-name prefix.
extern const int kQuarraUpdaterFamily = 1;

namespace {

// Counts the terminating null, so a text holds up to 19 characters; "12.500.1004" needs 11.
constexpr size_t kVersionTextSize = 20;

// Ends the engine session on every path once it was opened.
class QuarraSession {
public:
    // Keeps only a reference, so the engine object must be declared before the session and thus be
    // destroyed after it.
    explicit QuarraSession(DLLQuarra& engine) : engine_(engine) {}
    ~QuarraSession() {
        // An early failure's session is closed quietly; the normal path closes and logs it itself.
        if (handle) (void)engine_.myQRQuit(handle);
    }
    // Opens the session under the engine's caller label; caller names the reader in the log.
    [[nodiscard]] bool Open(const char* label, const char* caller) {
        // Only negative codes are failures in this library; zero and positive values both count as
        // success.
        int32_t code = engine_.myQRInit(0, label, 0, &handle);
        if (code < 0) LOG(LOG_ERROR, "QuarraUpdater::%s myQRInit failed(%d)", caller, code);
        return code >= 0;
    }
    // Closes the session on the normal path, where a failure to close fails the reader.
    [[nodiscard]] bool Quit(const char* caller) {
        QRHandle open = handle;
        // Cleared before the call, so the destructor cannot close the same session a second time,
        // even when myQRQuit fails.
        handle = nullptr;
        int32_t code = engine_.myQRQuit(open);
        if (code < 0) LOG(LOG_ERROR, "QuarraUpdater::%s myQRQuit failed(%d)", caller, code);
        return code >= 0;
    }
    // Null means there is nothing to close, either because no session was opened or because Quit
    // has already run.
    QRHandle handle = nullptr;

private:
    DLLQuarra& engine_;
};

}  // namespace

// Drops one trailing separator of either kind, so "C:\app\" and "C:\app" both give "C:\app". The
// empty check comes first because back() must not be called on an empty string. The Dresk readers
// use this function too.
std::u16string ReaderModuleFolder(const std::u16string& modulePath) {
    std::u16string folder = modulePath;
    if (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
    return folder;
}

// Returns a zero version on every failure, after logging the engine call that failed; callers
// recognise failure by the zero.
TDWVersion GetQuarraEngineVersion(const std::u16string& modulePath) {
    DLLQuarra engine;
    if (!engine.EnsureLoaded(ReaderModuleFolder(modulePath))) return {};
    QuarraSession session(engine);
    if (!session.Open("GetEngineVersion", "GetQuarraEngineVersion()")) return {};
    QRVersionRecord record{};
    int32_t code = engine.myQRGetVersion(&record);
    if (code < 0) {
        LOG(LOG_ERROR, "QuarraUpdater::GetQuarraEngineVersion() myQRGetVersion failed(%d)", code);
        return {};
    }
    // If the session does not close properly, the version already read is discarded and the result
    // is zero.
    if (!session.Quit("GetQuarraEngineVersion()")) return {};
    char text[kVersionTextSize] = {};
    // Builds the text that is both parsed and logged: major 9, minor 800 and build 1005 give
    // "9.800.1005".
    std::snprintf(text, sizeof text, "%u.%u.%u", record.major, record.minor, record.build);
    TDWVersion version = TidewellLoader::ZvuMakeVersionBuild(text);
    LOG(LOG_NOTICE, "Quarra engine version:%s", text);
    return version;
}

// The order of engine calls matters: the session first gets the folder, then reads the pattern
// with the given prefix, and only then can be asked for that pattern's internal version.
TDWVersion GetQuarraPatternVersion(const std::u16string& modulePath, const std::u16string& patternPath,
                                   const std::u16string& prefixW) {
    // The engine takes narrow strings, so both are converted once into locals that stay alive
    // through every call using their c_str().
    std::string folder = platform::Utf16ToUtf8(patternPath);
    std::string prefix = platform::Utf16ToUtf8(prefixW);
    DLLQuarra engine;
    if (!engine.EnsureLoaded(ReaderModuleFolder(modulePath))) return {};
    QuarraSession session(engine);
    if (!session.Open("GetPatternVersion", "GetQuarraPatternVersion()")) return {};
    int32_t code = engine.myQRSetPatternPath(session.handle, folder.c_str());
    if (code < 0) {
        LOG(LOG_ERROR, "QuarraUpdater::GetQuarraPatternVersion() myQRSetPatternPath failed(%d)", code);
        return {};
    }
    // The read call fills this in, but its value is not used; the return code alone decides
    // success.
    uint32_t output = 0;
    code = engine.myQRReadVirusPattern(session.handle, 0, prefix.c_str(), &output);
    if (code < 0) {
        LOG(LOG_ERROR, "QuarraUpdater::GetQuarraPatternVersion() myQRReadVirusPattern %s failed(%d)", prefix,
            code);
        return {};
    }
    uint32_t number = 0;
    code = engine.myQRGetPatternProperty(session.handle, QR_PROPERTY_PATTERN_INTERNAL_VERSION, prefix.c_str(),
                                         &number);
    if (code < 0) {
        LOG(LOG_ERROR,
            "QuarraUpdater::GetQuarraPatternVersion() myQRGetCurrentPatternFileInternalVersion failed(%d)",
            code);
        return {};
    }
    if (!session.Quit("GetQuarraPatternVersion()")) return {};
    // The internal version is a single number kept whole in the first field; the formatted text
    // below serves only the log.
    TDWVersion version{number, 0, 0};
    char text[kVersionTextSize] = {};
    TidewellLoader::ZvuMakeQuarraPtnVersionString(&version, text, sizeof text);
    // Guarantees a terminated string for the log whatever the formatter wrote.
    text[sizeof text - 1] = '\0';
    LOG(LOG_TRACE, "Quarra %s pattern version:%s", prefix, text);
    return version;
}

// Asks the engine to delete superseded files for one prefix. The delete call takes the folder and
// prefix directly instead of the session handle, but it is still made while a session is open.
bool QuarraPurge(const std::u16string& modulePath, const std::u16string& patternPath,
                 const std::u16string& prefixW) {
    std::string folder = platform::Utf16ToUtf8(patternPath);
    std::string prefix = platform::Utf16ToUtf8(prefixW);
    DLLQuarra engine;
    if (!engine.EnsureLoaded(ReaderModuleFolder(modulePath))) return false;
    QuarraSession session(engine);
    // The engine receives the same label as in the pattern version reader; only the log entries
    // say "Purge".
    if (!session.Open("GetPatternVersion", "Purge")) return false;
    int32_t code = engine.myQRDeleteUnusedPattern(folder.c_str(), prefix.c_str(), 1);
    if (code < 0) {
        LOG(LOG_ERROR, "QuarraUpdater::Purge myQRDeleteUnusedPattern(%s,%s) failed(%d)", folder, prefix,
            code);
        return false;
    }
    // A failed close reports the purge as failed although the deletion has already been carried
    // out.
    if (!session.Quit("Purge")) return false;
    LOG(LOG_TRACE, "Only %d copy of %s pattern kept", 1, prefix);
    return true;
}

namespace {

// Keeps the base class's Purge, so a purge of this component succeeds without touching files.
class QuarraEngineUpdater : public TDWComponentImpl {
public:
    static constexpr const char16_t* kName = u"QuarraEngine";
    QuarraEngineUpdater(uint32_t required, uint32_t doUpdate)
        : TDWComponentImpl(TDW_CLASS_ENGINE, 0x20000100, required, doUpdate) {}
    const char16_t* Name() const override { return kName; }
    uint32_t GetLocalVersion(TDWVersion* version, const std::u16string& modulePath,
                             const std::u16string&) override {
        *version = GetQuarraEngineVersion(modulePath);
        // Reports success even when the read failed. The failure is visible only as a zero
        // version, which TDWUpdateManager::CheckRequiredComponents rejects for required
        // components.
        return 1;
    }
};

// A pattern set the Quarra engine reads and purges by its file-name prefix.
template <const char16_t* Name_, uint32_t Type_, const char16_t* Prefix_>
class QuarraPatternSetUpdater : public TDWComponentImpl {
public:
    static constexpr const char16_t* kName = Name_;
    QuarraPatternSetUpdater(uint32_t required, uint32_t doUpdate)
        : TDWComponentImpl(TDW_CLASS_PATTERN, Type_, required, doUpdate) {}
    const char16_t* Name() const override { return kName; }
    uint32_t GetLocalVersion(TDWVersion* version, const std::u16string& modulePath,
                             const std::u16string& patternPath) override {
        *version = GetQuarraPatternVersion(modulePath, patternPath, Prefix_);
        // As with the engine updater, a failed read appears as a zero version and not as a 0
        // result.
        return 1;
    }
    uint32_t Purge(const std::u16string& modulePath, const std::u16string& patternPath) override {
        // Unlike the version read, a purge failure does reach the manager, as 0.
        return QuarraPurge(modulePath, patternPath, Prefix_) ? 1 : 0;
    }
};

// The trailing dot belongs to each prefix and is passed to the engine as written.
constexpr char16_t kQuarraPatternName[] = u"QuarraPattern", kQuarraPatternPrefix[] = u"qrvpat.";
constexpr char16_t kNimbraPatternName[] = u"NimbraPattern", kNimbraPatternPrefix[] = u"nimoth.";
constexpr char16_t kFeliskPatternName[] = u"FeliskPattern", kFeliskPatternPrefix[] = u"flkptn.";
constexpr char16_t kSpyraPatternName[] = u"SpyraPattern", kSpyraPatternPrefix[] = u"spyptn.";
constexpr char16_t kLumexPatternName[] = u"LumexPattern", kLumexPatternPrefix[] = u"lumex.";
constexpr char16_t kNoctaPatternName[] = u"NoctaPattern", kNoctaPatternPrefix[] = u"nocta.";

using QuarraPatternUpdater = QuarraPatternSetUpdater<kQuarraPatternName, 4, kQuarraPatternPrefix>;
using NimbraPatternUpdater = QuarraPatternSetUpdater<kNimbraPatternName, 0x48020000, kNimbraPatternPrefix>;
using FeliskPatternUpdater = QuarraPatternSetUpdater<kFeliskPatternName, 0x48040066, kFeliskPatternPrefix>;
using SpyraPatternUpdater = QuarraPatternSetUpdater<kSpyraPatternName, 0x20000400, kSpyraPatternPrefix>;
using LumexPatternUpdater = QuarraPatternSetUpdater<kLumexPatternName, 0x48040193, kLumexPatternPrefix>;
using NoctaPatternUpdater = QuarraPatternSetUpdater<kNoctaPatternName, 0x20000040, kNoctaPatternPrefix>;

// Each name must be unique across all updater families, because the registry keeps the first
// registration and ignores a later one.
const TDWUpdaterRegistration<QuarraEngineUpdater> registerQuarraEngine;
const TDWUpdaterRegistration<QuarraPatternUpdater> registerQuarraPattern;
const TDWUpdaterRegistration<NimbraPatternUpdater> registerNimbraPattern;
const TDWUpdaterRegistration<FeliskPatternUpdater> registerFeliskPattern;
const TDWUpdaterRegistration<SpyraPatternUpdater> registerSpyraPattern;
const TDWUpdaterRegistration<LumexPatternUpdater> registerLumexPattern;
const TDWUpdaterRegistration<NoctaPatternUpdater> registerNoctaPattern;

}  // namespace
