// Tests only, for Wine 8, where the system's own stores cannot hold a test PKI: on Windows the tests
// put their root into the Root store and their catalogs among the system's catalogs instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::win32 {

// The roots that the launcher's own chain check trusts in place of the machine's Root store (Wine
// fills its Root store from the host's bundle in each process's memory and drops what is added to
// it). DER certificates; an empty list goes back to the machine's Root store. False when a certificate
// cannot be read or the chain engine cannot be made (nothing changes then).
bool TrustOnlyTheseRootsForTesting(const std::vector<std::vector<uint8_t>>& roots);

// Catalog files looked through, in this order and with the same checks, in place of the system's
// catalogs (Wine 8's CryptCATAdminEnumCatalogFromHash cannot read a catalog's members and crashes on
// them). An empty list goes back to the system's catalogs.
void UseCatalogsForTesting(const std::vector<std::u16string>& catalogs);

}  // namespace platform::win32
