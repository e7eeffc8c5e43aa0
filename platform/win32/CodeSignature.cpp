// STUB(win32): Windows backend (2 of 3)
// Until WinVerifyTrust and the catalog administrator are wired in, every check fails closed: no
// signature is ever trusted and no catalog is ever found.
#include "platform/CodeSignature.h"

#include "platform/LastError.h"

namespace platform {

struct CatalogAdmin {};
struct CatalogEntry {};

uint32_t VerifyEmbeddedSignature(const PinnedFile&, EmbeddedSignatureCheck& check) {
    check.secondaryCount = 0;
    check.signer.clear();
    SetLastError(kErrCallNotImplemented);
    return kErrCallNotImplemented;
}

bool GetEmbeddedSignerName(const PinnedFile&, std::u16string& name) {
    name.clear();
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool HasExtendedCatalogFunctions() {
    return false;
}

CatalogAdmin* CatAdminAcquireContext() {
    SetLastError(kErrCallNotImplemented);
    return nullptr;
}

CatalogAdmin* CatAdminAcquireContext2() {
    SetLastError(kErrCallNotImplemented);
    return nullptr;
}

void CatAdminReleaseContext(CatalogAdmin*) {}

bool CatAdminCalcHashFromFileHandle(const PinnedFile&, uint32_t&, uint8_t*) {
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool CatAdminCalcHashFromFileHandle2(CatalogAdmin*, const PinnedFile&, uint32_t&, uint8_t*) {
    SetLastError(kErrCallNotImplemented);
    return false;
}

CatalogEntry* CatAdminEnumCatalogFromHash(CatalogAdmin*, const uint8_t*, uint32_t) {
    SetLastError(kErrCallNotImplemented);
    return nullptr;
}

bool CatCatalogInfoFromContext(CatalogEntry*, CatalogInfo& info) {
    info = {};
    SetLastError(kErrCallNotImplemented);
    return false;
}

void CatAdminReleaseCatalogContext(CatalogAdmin*, CatalogEntry*) {}

}  // namespace platform
