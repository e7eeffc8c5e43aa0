// Local and system (UTC) time in the shape of the Windows SYSTEMTIME record.
#pragma once

#include <cstdint>

namespace platform {

struct SystemTime {
    uint16_t year;
    uint16_t month;      // 1..12
    uint16_t dayOfWeek;  // 0 = Sunday
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
};

SystemTime GetLocalTime();
SystemTime GetSystemTime();

// Seconds since 1970-01-01 UTC (the C run-time's time()).
int64_t GetUnixTime();

// The time zone's standard offset in seconds east of UTC, never including daylight saving
// (GetTimeZoneInformation's bias, negated): tm_gmtoff of a moment of this year outside daylight saving.
int32_t GetStandardUtcOffset();

}  // namespace platform
