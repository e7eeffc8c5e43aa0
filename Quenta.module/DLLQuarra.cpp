/*
 * Builds its table from the contract's list, so the resolving order is set there and not here.
 */
#include "Quenta.module/DLLQuarra.h"

bool DLLQuarra::LoadAPI(const std::u16string& folder) {
    const DLLExport exports[] = {QR_ALL_EXPORTS(SKV_EXPORT_ENTRY)};
    static_assert(sizeof(exports) / sizeof(exports[0]) == QR_EXPORT_COUNT);
    return LoadVerifiedLibrary({"DLLQuarra", u"/Quarra64.dll", Joining::Direct, true}, folder, exports);
}
