// Starting a program that only the administrator may run (CreateProcessW's ERROR_ELEVATION_REQUIRED
// and ShellExecuteExW with the verb "runas").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// CreateProcessW's answer for a program that needs elevation. Here: a program readable by the
// caller but executable only by its owner root, started by anyone else.
inline constexpr uint32_t kErrElevationRequired = 740;
// ShellExecuteExW's answer when the user refuses the elevation.
inline constexpr uint32_t kErrCancelled = 1223;

// ShellExecuteExW "runas": starts path as root through "$ROOT/usr/bin/pkexec" with the parameters
// as its arguments (argument 0 is the path). Succeeds once the program runs (or ran) in place of
// pkexec. Fails with 2 when pkexec is missing, 1223 when the user refused, 5 when pkexec refused or
// when the program or a folder above it may be changed by anyone but root (it could then be swapped
// between the check and the start), 1460 when no answer came within the deadline.
// pkexec starts the program in root's home folder with a minimal environment.
bool StartElevated(const std::u16string& path, const std::vector<std::u16string>& parameters,
                   uint32_t& processId);

}  // namespace platform
