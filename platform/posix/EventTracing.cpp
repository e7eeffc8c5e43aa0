#include "platform/EventTracing.h"

#include <atomic>

#include "platform/LastError.h"

namespace platform {
namespace {

// This platform has no tracing controller: registration is refused, so lines go to the file.
class NoEventTracing : public IEventTracing {
public:
    uint32_t Register(TraceControlCallback, void*, TraceHandle& registration) override {
        registration = 0;
        return kErrNotSupported;
    }
    uint32_t Unregister(TraceHandle) override { return kErrInvalidHandle; }
    TraceHandle LoggerHandleFromBuffer(void*) override { return 0; }
    uint32_t TraceEvent(TraceHandle, const void*, size_t) override { return kErrInvalidHandle; }
};

NoEventTracing g_none;
std::atomic<IEventTracing*> g_backend{&g_none};

}  // namespace

IEventTracing& GetEventTracing() {
    return *g_backend.load();
}

IEventTracing* SetEventTracing(IEventTracing* backend) {
    return g_backend.exchange(backend ? backend : &g_none);
}

}  // namespace platform
