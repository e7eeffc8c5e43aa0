/*
 * Loads a library, fills the caller's table of function slots and undoes both again. The verified
 * load runs in a fixed order: drop the earlier library, build the path, check the signature, load
 * the checked file, then resolve the exports. These steps share the module handle and the slots,
 * so a failure part way can leave some of them set until the next Unload.
 */
#include "common/DLLBase.h"

#include <cstring>
#include <vector>

#include "common/Logger.h"
#include "common/SignVerifier.h"
#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/Process.h"

DLLBase::~DLLBase() {
    // A library that cannot be freed stays mapped; nothing more can be done for it here.
    if (module) (void)platform::FreeLibrary(module);
}

bool DLLBase::EnsureLoaded(const std::u16string& folder) {
    // Only success is remembered: after a failed load the flag stays 0 and the next call tries
    // again.
    if (!loaded) loaded = LoadAPI(folder) ? 1 : 0;
    return loaded != 0;
}

void DLLBase::Unload(const DLLExport* exports, size_t count) {
    // A library left from an earlier attempt that cannot be freed stays mapped; the slots are cleared.
    if (module) (void)platform::FreeLibrary(module);
    module = nullptr;
    for (size_t k = 0; k < count; ++k) std::memset(exports[k].slot, 0, sizeof(void*));
}

bool DLLBase::ResolveExports(const DLLExport* exports, size_t count, bool stopAtMissing) {
    for (size_t k = 0; k < count; ++k) {
        void* address = platform::GetProcAddress(module, exports[k].name);
        // The slot's function type is erased to void*, so the address is copied as bytes; a
        // missing export stores null over whatever was there.
        std::memcpy(exports[k].slot, &address, sizeof address);
        if (address) continue;
        // Read before logging, which could change the last error.
        uint32_t error = platform::GetLastError();
        if (exports[k].missingFormat) {
            LOG(LOG_ERROR, exports[k].missingFormat, error);
        } else {
            LOG(LOG_ERROR, "%s = NULL, Error = %lu", exports[k].name, error);
        }
        if (stopAtMissing) return false;
    }
    return true;
}

bool DLLBase::LoadVerifiedLibrary(const VerifiedLibrary& library, const std::u16string& folder,
                                  const DLLExport* exports, size_t count) {
    if (library.logLoadAPI) LOG(LOG_INFO, "%s::LoadAPI()", library.className);
    Unload(exports, count);

    // The check gets the folder and the name exactly as they are joined for loading.
    std::u16string checkedFolder = folder;
    if (library.joining == Joining::AddSeparator &&
        (checkedFolder.empty() || checkedFolder.back() != platform::kPathSeparator))
        checkedFolder += platform::kPathSeparator;
    std::u16string name = library.fileName;
    std::u16string path = checkedFolder + name;

    std::vector<platform::PinnedFile> verified;
    // Exactly one file must come back, since that pinned file is what gets loaded below. The
    // vector lives until the return, so the pin outlasts the load.
    if (!DigitalSignVerifier::_FileSigMultiCheck(checkedFolder, {name}, MAKER_SIGNER_NAME, &verified) ||
        verified.size() != 1)
        return false;

    module = platform::LoadLibraryFromFile(verified.front());
    uint32_t error = platform::GetLastError();
    LOG(LOG_TRACE, "%s::Load() LoadLibrary(%S)", library.className, path);
    if (!module) {
        LOG(LOG_ERROR, "LoadLibrary(%S) = %lu", path, error);
        return false;
    }
    // On failure module stays set, so the destructor or the next Unload still frees the library.
    if (!ResolveExports(exports, count, true)) return false;
    if (library.logLoadAPI) LOG(LOG_OUTPUT, "%s::LoadAPI()", library.className);
    return true;
}

namespace ZvCommon::Library {

Base::~Base() {
    if (!module) return;
    if (platform::FreeLibrary(module)) {
        module = nullptr;
    } else {
        freeError = platform::GetLastError();
    }
}

}  // namespace ZvCommon::Library
