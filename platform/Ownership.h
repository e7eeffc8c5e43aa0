// Who may change a file: what a program running with the administrator's rights checks before it
// trusts a file or folder, as sshd's strict modes do.
#pragma once

#include <string>

namespace platform {

// True when the process runs with the administrator's rights (root here).
bool RunningAsAdministrator();

// True when no one but the administrator can change what path names: the file or folder itself
// (when it exists) and every folder above it belong to root and no one else may write them, both
// along the path as given and along the path with its links resolved. A folder above it that
// others may write counts as safe when it is sticky (no one may rename another's entry in it),
// the named folder itself never. Something missing counts as safe: only its folder could create it.
// False with problem naming the first path someone else can change, and how.
[[nodiscard]] bool OnlyAdministratorCanChange(const std::u16string& path, std::string& problem);

}  // namespace platform
