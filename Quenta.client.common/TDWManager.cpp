/*
 * Maps updater names to creators and drives the update library over one record per component.
 * Callers first add the components with CreateUpdater, then call InitializeUpdaters, which loads
 * the library and sizes the record array, so components must not be added after it.
 * GetVersionLocal fills in the installed versions, after which GetVersionServer or Update passes
 * all records to the library in a single call. Throughout, records[i] belongs to components[i].
 * The required-component check and the purge work from the components and folders alone, not the
 * records.
 */
#include "Quenta.client.common/TDWManager.h"

#include <cstring>
#include <map>

#include "TidewellLoader/TidewellLoader.h"
#include "common/FileUtility.h"
#include "common/Logger.h"
#include "platform/Process.h"
#include "platform/Text.h"

// The updater families register themselves during static initialisation. Naming one symbol of
// each keeps the linker from dropping their objects out of a static library.
extern const int kQuarraUpdaterFamily;
extern const int kDreskUpdaterFamily;
extern const int kPatternFileUpdaterFamily;

namespace TDWUpdaterRegistry {

namespace {
// A function-local static is built on first use, so registrations from other files work in
// whatever order their static objects are constructed.
std::map<std::u16string, TDWUpdaterCreator>& Map() {
    static std::map<std::u16string, TDWUpdaterCreator> registry;
    return registry;
}
}  // namespace

bool Register(const char16_t* name, TDWUpdaterCreator creator) {
    return Map().emplace(name, creator).second;
}

TDWUpdaterCreator Find(const std::u16string& name) {
    // Being volatile keeps this sum from being optimised away, so the references to the three
    // symbols reach the linker.
    static volatile int linked = kQuarraUpdaterFamily + kDreskUpdaterFamily + kPatternFileUpdaterFamily;
    (void)linked;
    auto found = Map().find(name);
    return found == Map().end() ? nullptr : found->second;
}

}  // namespace TDWUpdaterRegistry

namespace {

std::string Narrow(const std::u16string& text) {
    return platform::Utf16ToUtf8(text);
}

std::u16string Wide(const std::string& text) {
    return platform::Utf8ToUtf16(text);
}

}  // namespace

TDWUpdateManager::TDWUpdateManager() = default;

TDWUpdateManager::~TDWUpdateManager() {
    // Only an entry point that is still resolved is called: after the last release it is not.
    TidewellLoader::ZvuReleaseContext(context);
    context = nullptr;
    // Gives back one reference per counted load. This has to follow the context release, which is
    // itself a call into the library.
    for (; libraryReferences_ > 0; --libraryReferences_) ReleaseTidewellLibrary();
    for (auto& component : components) component.reset();
    components.clear();
}

// Looks up the creator by exact name and builds the updater. An unknown name is logged and yields
// null, leaving components unchanged.
ITDWComponent* TDWUpdateManager::CreateUpdater(const std::u16string& name, uint32_t required,
                                               uint32_t doUpdate) {
    TDWUpdaterCreator creator = TDWUpdaterRegistry::Find(name);
    if (!creator) {
        LOG(LOG_ERROR, "Implementation of %SUpdater not found", name);
        return nullptr;
    }
    ITDWComponent* component = creator(required, doUpdate);
    if (!component) {
        LOG(LOG_ERROR, "Failed create %SUpdater instance", name);
        return nullptr;
    }
    // The vector takes ownership here; the returned pointer is only borrowed and must not be
    // deleted by the caller.
    components.emplace_back(component);
    LOG(LOG_TRACE, "%SUpdater created", name);
    return component;
}

bool TDWUpdateManager::InitializeUpdaters(
    const std::u16string& libraryFolderW, const std::u16string& baseFolderW,
    const std::u16string& modulePathW, const std::u16string& patternPathW, const std::u16string& serverUrlW,
    uint32_t proxyEnabled, const std::u16string& proxyHostW, uint32_t proxyPort,
    const std::u16string& proxyUserW, const std::u16string& proxyPasswordW) {
    // The UTF-8 copies are kept as members because options stores raw pointers into them. They
    // must stay unchanged for as long as options is in use.
    libraryFolder = Narrow(libraryFolderW);
    baseFolder = Narrow(baseFolderW);
    modulePath = Narrow(modulePathW);
    patternPath = Narrow(patternPathW);
    serverUrl = Narrow(serverUrlW);
    proxyHost = Narrow(proxyHostW);
    proxyUser = Narrow(proxyUserW);
    proxyPassword = Narrow(proxyPasswordW);

    // Clears whatever an earlier call left behind before the pointers are filled in again.
    options = TDWUpdateOptions{};
    options.serverUrl = serverUrl.c_str();
    options.proxyUser = proxyUser.c_str();
    options.proxyPassword = proxyPassword.c_str();
    options.proxyHost = proxyHost.c_str();
    options.proxyEnabled = proxyEnabled;
    options.proxyPort = proxyPort;
    options.engineDestination.folder = modulePath.c_str();
    options.patternDestination.folder = patternPath.c_str();

    if (!LoadUpdateLibrary()) return false;

    // The trailing parentheses value-initialise the array, so records do not start with
    // indeterminate contents.
    records.reset(new TDWComponentRecord[components.size()]());
    for (size_t i = 0; i < components.size(); ++i) {
        TDWComponentRecord& record = records[i];
        record.klass = components[i]->Class();
        record.type = components[i]->Type();
        // Every record starts as a mere check; Update later raises the action for the components
        // that are to be updated.
        record.action = TDW_ACTION_CHECK_ONLY;
        if (record.klass == TDW_CLASS_ENGINE) {
            // Points into this object's own options, so all engines share one destination and all
            // patterns share the other.
            record.destination = &options.engineDestination;
        } else if (record.klass == TDW_CLASS_PATTERN) {
            record.destination = &options.patternDestination;
        } else {
            // A component of neither class has no destination folder, so initialisation fails and
            // initialized is not set.
            return false;
        }
    }
    initialized = 1;
    return true;
}

bool TDWUpdateManager::LoadUpdateLibrary() {
    if (LoadTidewellLibrary(libraryFolder.c_str()) != TDW_LOAD_OK) {
        LOG(LOG_ERROR, "Fail Loading TDW library");
        return false;
    }
    // Counted at once, so the destructor gives the reference back even if setting up the folders
    // fails below.
    ++libraryReferences_;
    LOG(LOG_TRACE, "TDW library loaded");
    // A context from an earlier, failed attempt is given back before the next one is made.
    if (context) TidewellLoader::ZvuReleaseContext(context);
    context = TidewellLoader::ZvuCreateContext(nullptr);

    bool ok = true;
    struct Folder {
        const char* name;
        const char* property;
        const char* failure;
    };
    static const Folder kFolders[] = {
        {"TDWCache", "CachePath", "Set ZV_TDW_CACHE %s failed"},
        {"TDWStrg", "StoragePath", "Set ZV_TDW_STORAGE %s failed"},
    };
    for (const Folder& folder : kFolders) {
        std::string path = baseFolder;
        // An empty base folder gives the bare relative name "TDWCache"; adding the separator
        // regardless would turn it into a path from the root.
        if (!path.empty()) path += platform::kPathSeparatorNarrow;
        path += folder.name;
        // Levels that cannot be created are passed over; the library reports what it cannot use.
        (void)CreateDirectoryRecursiveW(Wide(path), 1, 0);
        if (!TidewellLoader::ZvuSetPropertyEx(folder.property, path.c_str(), context)) {
            LOG(LOG_ERROR, folder.failure, path.c_str());
            // The loop carries on, so both folders are tried and logged, but one refusal is enough
            // to fail the load.
            ok = false;
        }
    }
    return ok;
}

bool TDWUpdateManager::GetVersionLocal() {
    std::u16string module = Wide(modulePath), pattern = Wide(patternPath);
    for (size_t i = 0; i < components.size(); ++i) {
        // One unreadable component does not stop the others. The registered readers leave a zero
        // version on failure, so the library then sees zero as the origin.
        if (!components[i]->GetLocalVersion(&records[i].origin, module, pattern))
            LOG(LOG_ERROR, "TDWUpdateManager::GetVersionLocal() fail getting %S version",
                components[i]->Name());
    }
    return true;
}

// Checking and updating share this call; the action in each record tells the library which one is
// wanted.
uint32_t TDWUpdateManager::CallLibrary() {
    return TidewellLoader::ZvuUpdateEx(records.get(), static_cast<uint32_t>(components.size()), &options, 0,
                                       progressCallback, progressContext, context);
}

// The format must consume the code first and the error text second.
void TDWUpdateManager::LogFailure(const char* format, uint32_t code) {
    char text[ZVU_ERROR_TEXT_SIZE] = {};
    // A library that cannot be loaded leaves the text empty; the code is logged either way.
    (void)TidewellLoader::ZvuGetErrorString(code, text, sizeof text);
    text[sizeof text - 1] = '\0';
    LOG(LOG_ERROR, format, code, text);
}

uint32_t TDWUpdateManager::GetVersionServer() {
    LOG(LOG_TRACE, "TDWUpdateManager::GetVersionServer()");
    uint32_t r = CallLibrary();
    // For a check this is the only code accepted as success; unlike in Update, ZVU_OK is not.
    if (r == ZVU_NOTHING_TO_UPDATE) return TDW_MANAGER_OK;
    LogFailure("TDWUpdateManager::GetVersionServer() failed(%lu): %s", r);
    // Server and network errors become 28, so callers can tell a connection problem from any other
    // failure, which is 7.
    return r == ZVU_SERVER_ERROR || r == ZVU_NETWORK_ERROR ? TDW_MANAGER_NETWORK : TDW_MANAGER_FAILED;
}

uint32_t TDWUpdateManager::Update() {
    for (size_t i = 0; i < components.size(); ++i) {
        // Components not marked for update keep their current action but are still passed to the
        // library with the rest.
        if (!components[i]->DoUpdate()) continue;
        records[i].action =
            records[i].klass == TDW_CLASS_PATTERN ? TDW_ACTION_UPDATE_PATTERN : TDW_ACTION_UPDATE_ENGINE;
    }
    uint32_t r = CallLibrary();
    if (r == ZVU_OK) {
        LOG(LOG_NOTICE, "TDWUpdateManager::Update() update succeed:");
        return TDW_MANAGER_OK;
    }
    if (r == ZVU_NOTHING_TO_UPDATE) {
        LOG(LOG_NOTICE, "All TDW items are up-to-date.");
        return TDW_MANAGER_OK;
    }
    // Cancelling has its own result and is logged as a trace, not as an error.
    if (r == ZVU_CANCELLED) {
        LOG(LOG_TRACE, "TDW canceled by user.");
        return TDW_MANAGER_CANCELLED;
    }
    LogFailure("TDWUpdateManager::Update() failed(%lu): %s", r);
    return r == ZVU_SERVER_ERROR || r == ZVU_NETWORK_ERROR ? TDW_MANAGER_NETWORK : TDW_MANAGER_FAILED;
}

void TDWUpdateManager::LogComponents() {
    for (size_t i = 0; i < components.size(); ++i) {
        const TDWComponentRecord& record = records[i];
        // The precision pads each number to four digits, so major 9 and minor 80 print as
        // 0009.0080.
        LOG(LOG_NOTICE, "Component[%d] klass(%x)type(%.8x)act(%x) origin(%.4u.%.4u)result(%.4u.%.4u).",
            static_cast<int>(i), record.klass, record.type, record.action, record.origin.major,
            record.origin.minor, record.result.major, record.result.minor);
    }
}

// Reads the versions afresh instead of trusting the records, so it reflects what is installed now.
// A zero major counts as missing, which also catches readers that report failure only through a
// zero version.
bool TDWUpdateManager::CheckRequiredComponents() {
    std::u16string module = Wide(modulePath), pattern = Wide(patternPath);
    for (auto& component : components) {
        if (!component->IsRequired()) continue;
        TDWVersion version{};
        if (!component->GetLocalVersion(&version, module, pattern) || version.major == 0) return false;
    }
    return true;
}

bool TDWUpdateManager::PurgeComponents() {
    std::u16string module = Wide(modulePath), pattern = Wide(patternPath);
    bool result = true;
    for (auto& component : components) {
        // Only components marked for update are purged. A failure is remembered while the
        // remaining components still get their turn.
        if (component->DoUpdate() && !component->Purge(module, pattern)) result = false;
    }
    return result;
}
