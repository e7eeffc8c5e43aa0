// Who may change a file or folder on Windows: its owner and the grants of its access list, for it
// and every folder above it.
#pragma once

#include <string>

namespace platform::win32 {

// True when no one but SYSTEM, the administrators and the installer service (and, with
// trustRunningUser, the running user) can change path or any folder above it, along the path as
// given and with its links resolved. In a folder above, the right to add entries is harmless (as in
// a sticky folder); a missing entry counts as safe. False with problem naming the first entry
// someone else can change, and how.
[[nodiscard]] bool OnlyTrustedCanChange(const std::u16string& path, bool trustRunningUser,
                                        std::string& problem);

}  // namespace platform::win32
