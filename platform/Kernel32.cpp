// The machine-name mapping, shared by the backends.
#include "platform/Kernel32.h"

namespace platform::kernel32 {

// Maps a uname-style machine name to a processor code by exact, case-sensitive comparison, with
// unknown as the fallback.
uint16_t ProcessorArchitectureFromMachine(std::string_view machine) {
    if (machine == "x86_64") return kProcessorArchitectureAmd64;
    if (machine == "ia64") return kProcessorArchitectureIa64;
    if (machine == "aarch64") return kProcessorArchitectureArm64;
    // The length test must come first: substr(2) throws on an empty or one-character name.
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86")
        return kProcessorArchitectureIntel;
    return kProcessorArchitectureUnknown;
}

}  // namespace platform::kernel32
