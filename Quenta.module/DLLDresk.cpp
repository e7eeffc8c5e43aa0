#include "Quenta.module/DLLDresk.h"

bool DLLDresk::LoadAPI(const std::u16string& folder) {
#define DRESK_EXPORT(name) DLLExport(#name, my##name),
    const DLLExport exports[] = {DRESK_ALL_EXPORTS(DRESK_EXPORT)};
#undef DRESK_EXPORT
    static_assert(sizeof(exports) / sizeof(exports[0]) == DRESK_EXPORT_COUNT);
    return LoadVerifiedLibrary({"DLLDresk", u"/dreskdll64.dll", Joining::Direct, false}, folder, exports);
}
