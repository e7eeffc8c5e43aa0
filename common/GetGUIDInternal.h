// The machine GUID: 36 characters, XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.
#pragma once

#include <cstddef>

inline constexpr size_t MACHINE_GUID_BUFFER = 37;

// Fills the 37-byte buffer with the GUID text and its terminator; always yields a GUID.
void GetMachineGUID(char* buffer);
