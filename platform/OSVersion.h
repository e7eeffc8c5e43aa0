// The operating system's version (GetVersionExW): here the running kernel's release.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// VER_PLATFORM_WIN32_NT: the only family this platform reports.
inline constexpr uint32_t kPlatformNt = 2;

struct OsVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;  // the release's patch number
    uint32_t platformId = 0;
};

// "6.1.0-18-amd64" gives 6, 1, 0; a part that is missing reads 0. False when the text does not begin
// with a number.
[[nodiscard]] bool ParseKernelRelease(std::string_view release, OsVersion& version);

// The running kernel's release (uname). False (last error 31) when it cannot be read or parsed.
[[nodiscard]] bool GetOsVersion(OsVersion& version);

}  // namespace platform
