#include "platform/OSVersion.h"

#include "platform/LastError.h"
#include "platform/win32/WindowsApi.h"

namespace platform {

bool GetOsVersion(OsVersion& version) {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // What the system reports to this program (its compatibility manifest decides how far).
    if (!::GetVersionExW(&info)) {
        SetLastError(31);
        return false;
    }
    version.major = info.dwMajorVersion;
    version.minor = info.dwMinorVersion;
    version.build = info.dwBuildNumber;
    version.platformId = info.dwPlatformId;
    return true;
}

}  // namespace platform
