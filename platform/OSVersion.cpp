// The version text's parsing, shared by the backends.
#include "platform/OSVersion.h"

namespace platform {

namespace {

// Digits at pos, advancing past them; false when there are none.
bool Number(std::string_view text, size_t& pos, uint32_t& out) {
    size_t start = pos;
    uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (value <= 0xFFFFFFFFu) value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
        ++pos;
    }
    out = value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
    return pos > start;
}

}  // namespace

bool ParseKernelRelease(std::string_view release, OsVersion& version) {
    OsVersion parsed;
    parsed.platformId = kPlatformNt;
    size_t pos = 0;
    if (!Number(release, pos, parsed.major)) return false;
    uint32_t* rest[] = {&parsed.minor, &parsed.build};
    for (uint32_t* part : rest) {
        if (pos >= release.size() || release[pos] != '.') break;
        ++pos;
        if (!Number(release, pos, *part)) break;
    }
    version = parsed;
    return true;
}

}  // namespace platform
