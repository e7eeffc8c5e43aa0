// The behaviour monitor's device without its driver: the open fails with the system's number and
// the launcher takes the warning path.
#include <gtest/gtest.h>

#include "Downloader/Downloader.h"
#include "platform/Device.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace {

TEST(Win32Device, AMissingDriverIsTheWarningPath) {
    skvtest::LogCapture log;
    EXPECT_EQ(Friendly(platform::GetCurrentProcessId()), 0u);
    EXPECT_TRUE(log.Has("Friendly() CreateFile(\\\\.\\ZVACTMON) Error=2")) << log.Text();
    EXPECT_EQ(log.Count("Friendly() ASYN_DeviceIoControl() Error=0"), 0u) << "no request without a device";
}

TEST(Win32Device, NamesOutsideTheDeviceSpaceAreRefused) {
    for (const std::u16string& name : {std::u16string(u"ZVACTMON"), std::u16string(u"\\\\.\\"),
                                       std::u16string(u"C:\\ZVACTMON"), std::u16string(u"\\\\?\\ZVACTMON")}) {
        platform::Device device;
        platform::SetLastError(0);
        EXPECT_FALSE(device.Open(name));
        EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidName);
    }
    platform::Device device;
    EXPECT_FALSE(device.Open(u"\\\\.\\ZVACTMON"));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
    size_t returned = 9;
    uint8_t buffer[24] = {};
    EXPECT_FALSE(device.IoControl(0x9100444F, buffer, sizeof buffer, buffer, sizeof buffer, returned));
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidHandle);
    EXPECT_EQ(returned, 0u);
}

// A device that exists answers through the same calls: the null device takes no control codes.
TEST(Win32Device, AnExistingDeviceIsOpenedAndAsked) {
    platform::Device device;
    ASSERT_TRUE(device.Open(u"\\\\.\\NUL")) << platform::GetLastError();
    size_t returned = 9;
    uint8_t buffer[24] = {};
    EXPECT_FALSE(device.IoControl(0x9100444F, buffer, sizeof buffer, buffer, sizeof buffer, returned));
    EXPECT_NE(platform::GetLastError(), 0u);
    EXPECT_NE(platform::GetLastError(), platform::kErrIoPending) << "the call completes before it returns";
}

}  // namespace
