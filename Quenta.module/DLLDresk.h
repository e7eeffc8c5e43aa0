// The binding of the system-cleanup engine "dreskdll64.dll", loaded from the module folder after
// its signature check; slot types come from the engine's contract header.
#pragma once

#include "Quenta.module/DreskContract.h"
#include "common/DLLBase.h"

class DLLDresk : public DLLBase {
public:
    ~DLLDresk() override = default;
    // Checks "<folder>\dreskdll64.dll" for the maker's signature, loads it and resolves all 16
    // exports in order; false at the first one missing.
    bool LoadAPI(const std::u16string& folder) override;

    DRESK_ALL_EXPORTS(SKV_EXPORT_SLOT)
};
