#include "Quenta.client.common/TDWManager.h"

// STUB: no updater class is registered until the component updaters arrive, so every name is unknown.
ITDWComponent* TDWUpdateManager::CreateUpdater(const std::u16string&, uint32_t, uint32_t) {
    return nullptr;
}

// STUB: the update library does not run yet; nothing reports progress.
int32_t OnTDWProgress(int32_t, int64_t, void*) {
    return 1;
}
