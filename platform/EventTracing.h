// Event tracing, as the log uses it: a provider registers, a controller enables or disables it,
// and while enabled the log sends its lines as events. Linux has no tracing controller, so the
// default backend refuses registration; tests install a backend that plays the controller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using TraceHandle = uint64_t;
// requestCode 4 enables, 5 disables; buffer is the controller's request buffer.
using TraceControlCallback = uint32_t (*)(uint32_t requestCode, void* context, void* buffer);

class IEventTracing {
public:
    virtual ~IEventTracing() = default;
    // RegisterTraceGuidsW: returns 0 on success (and the registration handle), else an error number.
    virtual uint32_t Register(TraceControlCallback callback, void* context, TraceHandle& registration) = 0;
    virtual uint32_t Unregister(TraceHandle registration) = 0;
    // GetTraceLoggerHandle on a control request buffer.
    virtual TraceHandle LoggerHandleFromBuffer(void* buffer) = 0;
    // TraceEvent: the record is the 4152-byte event record.
    virtual uint32_t TraceEvent(TraceHandle logger, const void* record, size_t size) = 0;
};

IEventTracing& GetEventTracing();
// Replaces the backend (null restores the default); returns the previous one.
IEventTracing* SetEventTracing(IEventTracing* backend);

}  // namespace platform
