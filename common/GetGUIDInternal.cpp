#include "common/GetGUIDInternal.h"

#include <cstring>

// STUB: the registry, cache and adapter sources come with the machine-GUID work; until then every
// machine reads as the all-zero GUID.
void GetMachineGUID(char* buffer) {
    std::memcpy(buffer, "00000000-0000-0000-0000-000000000000", MACHINE_GUID_BUFFER);
}
