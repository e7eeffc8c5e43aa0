// "SOFTWARE\Microsoft\Windows NT\CurrentVersion" as a read-only view of the running kernel, in front
// of the hive: values the hive holds there take precedence.
#pragma once

#include <string>

#include "platform/Registry.h"

namespace platform::posix {

// True for that key (either view, any letter case).
bool IsKernelVersionKey(const std::u16string& key);

// "CurrentMajorVersionNumber" and "CurrentMinorVersionNumber" (REG_DWORD) and "CurrentBuildNumber"
// (REG_SZ, the release's patch number) of the running kernel; false for any other key or name.
[[nodiscard]] bool QueryKernelVersionView(const std::u16string& key, const std::u16string& name,
                                          RegValue& value);

}  // namespace platform::posix
