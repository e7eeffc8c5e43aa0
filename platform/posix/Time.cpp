#include "platform/Time.h"

#include <ctime>

namespace platform {
namespace {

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

}  // namespace platform
