/*
 * Registers a process with the behaviour monitor by sending its device one control request. The
 * request goes out and comes back in the same structure, and the status in it decides the result.
 * The opened device is kept for later calls.
 */
#include <cstring>

#include "Downloader/Downloader.h"
#include "common/Logger.h"
#include "platform/Device.h"
#include "platform/LastError.h"

namespace {

constexpr const char16_t* kMonitorDevice = u"\\\\.\\ZVACTMON";
constexpr uint32_t kFriendlyIoctl = 0x9100444F;
constexpr uint32_t kFriendlyCommand = 0x12210001;

// The request the behaviour monitor reads and answers in place.
struct FriendlyRequest {
    uint32_t status;
    uint32_t command;
    uint64_t zero;
    // Holds the address of the process id, not the id itself, so that variable must live until the
    // call returns.
    uint64_t processIdAddress;
};
// 4 + 4 + 8 + 8 bytes, so no padding shifts the fields.
static_assert(sizeof(FriendlyRequest) == 24);

}  // namespace

uint32_t Friendly(uint32_t processId) {
    // The device stays open until the process ends, as the driver expects of its friends.
    static platform::Device* device = nullptr;
    // A failed open leaves this null, so the next call tries again.
    if (!device) {
        auto* opened = new platform::Device;
        if (!opened->Open(kMonitorDevice)) {
            uint32_t error = platform::GetLastError();
            delete opened;
            LOG(LOG_WARNING, "Friendly() CreateFile(%S) Error=%lu", kMonitorDevice, error);
            return 0;
        }
        device = opened;
    }
    uint32_t pid = processId;
    FriendlyRequest request{0, kFriendlyCommand, 0, reinterpret_cast<uintptr_t>(&pid)};
    size_t returned = 0;
    bool sent =
        device->IoControl(kFriendlyIoctl, &request, sizeof request, &request, sizeof request, returned);
    if (sent && request.status == 0) return 1;
    LOG(LOG_ERROR, "Friendly() ASYN_DeviceIoControl() Error=%lu", platform::GetLastError());
    return 0;
}
