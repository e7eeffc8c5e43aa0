/*
 * Reads the system clock as calendar fields or Unix seconds, and finds the zone's offset outside
 * daylight saving. The two calendar readers differ only in splitting the time as local or UTC
 * before FromTm converts it.
 */
#include "platform/Time.h"

#include <ctime>
#include <initializer_list>

namespace platform {
namespace {

// tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. Nanoseconds are
// cut, not rounded, to milliseconds.
SystemTime FromTm(const std::tm& tm, long nanoseconds) {
    return SystemTime{static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint16_t>(tm.tm_mon + 1),
                      static_cast<uint16_t>(tm.tm_wday),        static_cast<uint16_t>(tm.tm_mday),
                      static_cast<uint16_t>(tm.tm_hour),        static_cast<uint16_t>(tm.tm_min),
                      static_cast<uint16_t>(tm.tm_sec),         static_cast<uint16_t>(nanoseconds / 1000000)};
}

}  // namespace

SystemTime GetLocalTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm tm{};
    localtime_r(&now.tv_sec, &tm);
    return FromTm(tm, now.tv_nsec);
}

SystemTime GetSystemTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm tm{};
    gmtime_r(&now.tv_sec, &tm);
    return FromTm(tm, now.tv_nsec);
}

int64_t GetUnixTime() {
    return static_cast<int64_t>(std::time(nullptr));
}

// The result is in seconds, positive east of UTC.
int32_t GetStandardUtcOffset() {
    tzset();
    const time_t now = std::time(nullptr);
    std::tm current{};
    localtime_r(&now, &current);
    if (current.tm_isdst <= 0) return static_cast<int32_t>(current.tm_gmtoff);
    // Daylight saving now: half a year away (either hemisphere) is standard time.
    for (int month : {0, 6}) {
        std::tm probe{};
        probe.tm_year = current.tm_year;
        probe.tm_mon = month;
        probe.tm_mday = 15;
        probe.tm_hour = 12;
        // -1 makes mktime decide whether daylight saving applies on that date.
        probe.tm_isdst = -1;
        time_t at = std::mktime(&probe);
        std::tm local{};
        if (at != static_cast<time_t>(-1) && localtime_r(&at, &local) && local.tm_isdst == 0)
            return static_cast<int32_t>(local.tm_gmtoff);
    }
    // Reached when neither probe gave standard time; timezone counts seconds west of UTC, hence
    // the sign change.
    return static_cast<int32_t>(-timezone);
}

}  // namespace platform
