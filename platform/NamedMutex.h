// A named mutex without namespace: one per user session. Here an flock on a file named after the
// mutex in the runtime folder, so it is released when its holder dies, like an abandoned mutex.
#pragma once

#include <string>

#include "platform/UniqueFd.h"

namespace platform {

class NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // CreateMutexA: false (last error set) when no handle could be obtained.
    [[nodiscard]] bool Create(const std::string& name);
    // WaitForSingleObject with time-out 0: true only for WAIT_OBJECT_0.
    [[nodiscard]] bool TryAcquire();
    // WaitForSingleObject without time-out: blocks until the mutex is owned. False (last error set)
    // only when there is no handle or the wait itself fails.
    [[nodiscard]] bool Acquire();
    // ReleaseMutex: harmless when not owned.
    void Release();
    // CloseHandle.
    void Close();

    [[nodiscard]] bool IsCreated() const { return fd_.Valid(); }

    // The file that stands for a mutex name (exposed for tests and diagnostics); false (last error set)
    // when the runtime folder is unusable.
    [[nodiscard]] static bool LockFilePath(const std::string& name, std::string& path);

private:
    UniqueFd fd_;
    bool owned_ = false;
};

}  // namespace platform
