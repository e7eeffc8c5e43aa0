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

}  // namespace platform
