/*
 * Reports HTTP support as a constant true, with no run-time check.
 */
#include "platform/HttpPlatform.h"

namespace platform {

bool HttpPlatformSupported() {
    return true;
}

}  // namespace platform
