// The one sleep seam: every wait of a retry loop goes through here, so tests can record it.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

void Sleep(uint32_t milliseconds);

// Replaces the real sleep; an empty function restores it. Returns the previous hook.
using SleepHook = std::function<void(uint32_t milliseconds)>;
SleepHook SetSleepHook(SleepHook hook);

}  // namespace platform
