/*
 * Reads the clock and the time zone from Windows and returns them in the platform layer's own
 * types.
 */
#include "platform/Time.h"

#include <ctime>

#include "platform/win32/WindowsApi.h"

namespace platform {
namespace {

SystemTime FromSystemTime(const SYSTEMTIME& t) {
    return SystemTime{t.wYear, t.wMonth,  t.wDayOfWeek, t.wDay,
                      t.wHour, t.wMinute, t.wSecond,    t.wMilliseconds};
}

}  // namespace

SystemTime GetLocalTime() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return FromSystemTime(now);
}

SystemTime GetSystemTime() {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    return FromSystemTime(now);
}

int64_t GetUnixTime() {
    return static_cast<int64_t>(std::time(nullptr));
}

// For UTC+1 the system gives a Bias of -60 and a StandardBias of 0, so the result is 3600.
// Daylight saving is not counted, and a failed query gives 0.
int32_t GetStandardUtcOffset() {
    TIME_ZONE_INFORMATION zone{};
    if (::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return 0;
    // Minutes west of UTC in standard time; the offset is east, in seconds.
    return -static_cast<int32_t>(zone.Bias + zone.StandardBias) * 60;
}

}  // namespace platform
