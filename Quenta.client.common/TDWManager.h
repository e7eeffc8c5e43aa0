// The component update manager: one updater per configured component.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// An updatable scan component (engine or pattern set).
class ITDWComponent {
public:
    virtual ~ITDWComponent() = default;
};

// The update library's progress callback: 1 lets it go on, 0 stops it.
using TDWProgressCallback = int32_t (*)(int32_t event, int64_t value, void* context);

class TDWUpdateManager {
public:
    // The new updater (also kept in components), or null when no updater has that name.
    ITDWComponent* CreateUpdater(const std::u16string& name, uint32_t required, uint32_t doUpdate);
    void SetProgressCallback(TDWProgressCallback callback, void* context) {
        progressCallback = callback;
        progressContext = context;
    }

    std::vector<std::unique_ptr<ITDWComponent>> components;
    TDWProgressCallback progressCallback = nullptr;
    void* progressContext = nullptr;
};

// Progress from the update library, forwarded to the run's stage sink.
int32_t OnTDWProgress(int32_t event, int64_t value, void* context);
