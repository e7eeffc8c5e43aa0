// The component update manager: one updater per configured component, the records the update
// library works on, and the calls that check, update and purge them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TidewellLoader/TidewellContract.h"

// An updatable scan component (engine or pattern set).
class ITDWComponent {
public:
    virtual ~ITDWComponent() = default;
    virtual uint32_t IsRequired() const = 0;
    virtual uint32_t DoUpdate() const = 0;
    virtual const char16_t* Name() const = 0;
    virtual uint32_t Type() const = 0;
    virtual uint32_t Class() const = 0;
    // Writes the installed version into *version; the folders are the module and pattern folders.
    [[nodiscard]] virtual uint32_t GetLocalVersion(TDWVersion* version, const std::u16string& modulePath,
                                                   const std::u16string& patternPath) = 0;
    // Deletes superseded copies of the component's pattern files.
    [[nodiscard]] virtual uint32_t Purge(const std::u16string& modulePath,
                                         const std::u16string& patternPath) = 0;
};

// The common base of every updater: its four fields, and a purge that deletes nothing.
class TDWComponentImpl : public ITDWComponent {
public:
    TDWComponentImpl(uint32_t klass, uint32_t type, uint32_t required, uint32_t doUpdate)
        : klass_(klass), type_(type), required_(required), doUpdate_(doUpdate) {}
    uint32_t IsRequired() const override { return required_; }
    uint32_t DoUpdate() const override { return doUpdate_; }
    uint32_t Type() const override { return type_; }
    uint32_t Class() const override { return klass_; }
    [[nodiscard]] uint32_t Purge(const std::u16string&, const std::u16string&) override { return 1; }

private:
    uint32_t klass_;
    uint32_t type_;
    uint32_t required_;
    uint32_t doUpdate_;
};

// The updater registry: filled by each updater class during static initialisation, read only
// afterwards. Names compare exactly (case-sensitive).
using TDWUpdaterCreator = ITDWComponent* (*)(uint32_t required, uint32_t doUpdate);
namespace TDWUpdaterRegistry {
// A second registration of a name leaves the first in place (false).
bool Register(const char16_t* name, TDWUpdaterCreator creator);
TDWUpdaterCreator Find(const std::u16string& name);
}  // namespace TDWUpdaterRegistry

// Registers updater class T under T::kName with the creator of its class and type codes.
template <typename T>
struct TDWUpdaterRegistration {
    TDWUpdaterRegistration() {
        (void)TDWUpdaterRegistry::Register(
            T::kName,
            [](uint32_t required, uint32_t doUpdate) -> ITDWComponent* { return new T(required, doUpdate); });
    }
};

// Codes of GetVersionServer and Update.
inline constexpr uint32_t TDW_MANAGER_OK = 0;
inline constexpr uint32_t TDW_MANAGER_FAILED = 7;
inline constexpr uint32_t TDW_MANAGER_CANCELLED = 10;
inline constexpr uint32_t TDW_MANAGER_NETWORK = 28;

class TDWUpdateManager {
public:
    TDWUpdateManager();
    ~TDWUpdateManager();
    // The records point into the manager's own options: it never moves.
    TDWUpdateManager(const TDWUpdateManager&) = delete;
    TDWUpdateManager& operator=(const TDWUpdateManager&) = delete;

    [[nodiscard]] bool InitializeUpdaters(const std::u16string& libraryFolder,
                                          const std::u16string& baseFolder, const std::u16string& modulePath,
                                          const std::u16string& patternPath, const std::u16string& serverUrl,
                                          uint32_t proxyEnabled, const std::u16string& proxyHost,
                                          uint32_t proxyPort, const std::u16string& proxyUser,
                                          const std::u16string& proxyPassword);
    // The new updater (also kept in components), or null when no updater has that name.
    ITDWComponent* CreateUpdater(const std::u16string& name, uint32_t required, uint32_t doUpdate);
    // Always true.
    bool GetVersionLocal();
    // 0, 7 or 28.
    [[nodiscard]] uint32_t GetVersionServer();
    // 0, 7, 10 or 28.
    [[nodiscard]] uint32_t Update();
    void LogComponents();
    [[nodiscard]] bool CheckRequiredComponents();
    [[nodiscard]] bool PurgeComponents();

    void SetProgressCallback(TDWProgressCallback callback, void* context) {
        progressCallback = callback;
        progressContext = context;
    }

    uint32_t initialized = 0;
    std::vector<std::unique_ptr<ITDWComponent>> components;
    std::string libraryFolder;
    std::string baseFolder;
    std::string modulePath;
    std::string patternPath;
    std::string serverUrl;
    std::string proxyHost;
    std::string proxyUser;
    std::string proxyPassword;
    void* context = nullptr;
    TDWProgressCallback progressCallback = nullptr;
    void* progressContext = nullptr;
    std::unique_ptr<TDWComponentRecord[]> records;
    TDWUpdateOptions options{};

private:
    [[nodiscard]] bool LoadUpdateLibrary();
    [[nodiscard]] uint32_t CallLibrary();
    void LogFailure(const char* format, uint32_t code);
    // Loader references this manager holds (one per successful library load).
    uint32_t libraryReferences_ = 0;
};

// Progress from the update library, forwarded to the run's stage sink (context: the Downloader).
int32_t OnTDWProgress(int32_t event, int64_t value, void* context);
