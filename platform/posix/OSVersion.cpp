#include "platform/OSVersion.h"

#include <sys/utsname.h>

#include "platform/LastError.h"

namespace platform {

bool GetOsVersion(OsVersion& version) {
    utsname names{};
    if (::uname(&names) != 0 || !ParseKernelRelease(names.release, version)) {
        SetLastError(31);
        return false;
    }
    return true;
}

}  // namespace platform
