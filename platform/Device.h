// A driver's device, "\\.\NAME", at $ROOT/dev/NAME. A character device gets a real ioctl; a Unix
// socket there stands for a driver in user space and gets the request as one message: the control
// code (4 bytes LE), then the input buffer, answered with the output buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/UniqueFd.h"

namespace platform {

class Device {
public:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // name in the Windows form "\\.\NAME". False with the last error set.
    [[nodiscard]] bool Open(const std::u16string& name);
    // DeviceIoControl, completed before it returns. False with the last error set.
    [[nodiscard]] bool IoControl(uint32_t code, void* inBuffer, size_t inSize, void* outBuffer,
                                 size_t outSize, size_t& returned);
    // Leaves the device open until the process ends, as the behaviour monitor wants.
    void Leak();
    ~Device();

private:
#ifdef _WIN32
    void* handle_ = nullptr;  // the device's HANDLE while open
#else
    UniqueFd fd_;
    bool socket_ = false;
#endif
};

}  // namespace platform
