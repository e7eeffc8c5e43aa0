#include "platform/EventTracing.h"

// clang-format off
#include "platform/win32/WindowsApi.h"
#include <wmistr.h>
#include <evntrace.h>
// clang-format on

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace platform {
namespace {

// The launcher's provider: its control GUID and the class of its log events.
constexpr GUID kControlGuid = {0xFDAF6C10, 0x8530, 0x4E23, {0x9D, 0x28, 0x71, 0x5C, 0xB7, 0x63, 0x76, 0x8E}};
constexpr GUID kEventClassGuid = {
    0xD3DD533F, 0x9B62, 0x4E78, {0x87, 0x47, 0xAA, 0xC8, 0x4E, 0x75, 0xF5, 0xD0}};

static_assert(WMI_ENABLE_EVENTS == 4 && WMI_DISABLE_EVENTS == 5);

struct Registration {
    TraceControlCallback callback;
    void* context;
};

// RegisterTraceGuidsW's callback carries the buffer size too; the launcher's takes the buffer only.
ULONG WINAPI ControlTrampoline(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer) {
    auto* registration = static_cast<Registration*>(context);
    return registration->callback(static_cast<uint32_t>(code), registration->context, buffer);
}

class SystemEventTracing : public IEventTracing {
public:
    uint32_t Register(TraceControlCallback callback, void* context, TraceHandle& registration) override {
        registration = 0;
        auto state = std::make_unique<Registration>(Registration{callback, context});
        TRACE_GUID_REGISTRATION eventClass{&kEventClassGuid, nullptr};
        TRACEHANDLE handle = 0;
        ULONG result = ::RegisterTraceGuidsW(ControlTrampoline, state.get(), &kControlGuid, 1, &eventClass,
                                             nullptr, nullptr, &handle);
        if (result != ERROR_SUCCESS) return result;
        std::lock_guard<std::mutex> guard(lock_);
        registrations_[handle] = std::move(state);
        registration = handle;
        return ERROR_SUCCESS;
    }

    uint32_t Unregister(TraceHandle registration) override {
        ULONG result = ::UnregisterTraceGuids(registration);
        // The callback may run until the unregistration returns: its state goes only then.
        std::lock_guard<std::mutex> guard(lock_);
        if (result == ERROR_SUCCESS) registrations_.erase(registration);
        return result;
    }

    TraceHandle LoggerHandleFromBuffer(void* buffer) override { return ::GetTraceLoggerHandle(buffer); }

    uint32_t TraceEvent(TraceHandle logger, const void* record, size_t) override {
        // The record begins with its EVENT_TRACE_HEADER (size, type, class GUID, flags).
        return ::TraceEvent(logger, static_cast<PEVENT_TRACE_HEADER>(const_cast<void*>(record)));
    }

private:
    std::mutex lock_;
    std::map<TraceHandle, std::unique_ptr<Registration>> registrations_;
};

SystemEventTracing g_system;
std::atomic<IEventTracing*> g_backend{&g_system};

}  // namespace

IEventTracing& GetEventTracing() {
    return *g_backend.load();
}

IEventTracing* SetEventTracing(IEventTracing* backend) {
    return g_backend.exchange(backend ? backend : &g_system);
}

}  // namespace platform
