/*
 * Expands the contract's export list into a name table and passes it to the shared verifying
 * loader.
 */
#include "Quenta.module/DLLDresk.h"

bool DLLDresk::LoadAPI(const std::u16string& folder) {
    const DLLExport exports[] = {DRESK_ALL_EXPORTS(SKV_EXPORT_ENTRY)};
    static_assert(sizeof(exports) / sizeof(exports[0]) == DRESK_EXPORT_COUNT);
    return LoadVerifiedLibrary({"DLLDresk", u"/dreskdll64.dll", Joining::Direct, false}, folder, exports);
}
