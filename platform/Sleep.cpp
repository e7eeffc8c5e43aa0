// The one sleep seam of every backend: the standard library sleeps the same way on each.
#include "platform/Sleep.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace platform {
namespace {
std::mutex g_hookMutex;
SleepHook g_hook;
}  // namespace

void Sleep(uint32_t milliseconds) {
    SleepHook hook;
    {
        std::lock_guard<std::mutex> guard(g_hookMutex);
        hook = g_hook;
    }
    if (hook) {
        hook(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

SleepHook SetSleepHook(SleepHook hook) {
    std::lock_guard<std::mutex> guard(g_hookMutex);
    SleepHook previous = std::move(g_hook);
    g_hook = std::move(hook);
    return previous;
}

}  // namespace platform
