// The binding of the file-scan engine "Quarra64.dll", loaded from the module folder after its
// signature check; slot types come from the engine's contract header.
#pragma once

#include "Quenta.module/QuarraContract.h"
#include "common/DLLBase.h"

class DLLQuarra : public DLLBase {
public:
    ~DLLQuarra() override = default;
    // Checks "<folder>\Quarra64.dll" for the maker's signature, loads it and resolves all 52 exports
    // in order; false at the first one missing.
    bool LoadAPI(const std::u16string& folder) override;

    QR_ALL_EXPORTS(SKV_EXPORT_SLOT)
};
