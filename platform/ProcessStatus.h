// The process-status library (EnumProcesses, OpenProcess, EnumProcessModules, GetModuleBaseNameW)
// and process termination (TerminateProcess, WaitForSingleObject) over /proc and pidfds. A process's
// modules are the files it has mapped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

// ERROR_PARTIAL_COPY: what EnumProcessModules answers for a process whose memory cannot be read.
inline constexpr uint32_t kErrPartialCopy = 299;

// The ids of the running processes, in the order /proc lists them (ascending).
[[nodiscard]] bool EnumProcesses(std::vector<uint32_t>& ids);

// An open process: a pidfd (it names the process, not a reused id) and the id.
class ProcessHandle {
public:
    // OpenProcess. forQueryAndRead: the process's mappings must be readable (else 5, access denied,
    // like a process of another user on Windows). A process that no longer exists: 87.
    [[nodiscard]] bool Open(uint32_t processId, bool forQueryAndRead);
    bool Valid() const { return fd_.Valid(); }
    uint32_t Id() const { return id_; }

    // QueryFullProcessImageNameW: the full path of the program the process runs, links resolved (a
    // program whose file was removed or replaced since it started keeps the path it ran from). 5 when
    // the process may not be read, 87 when it has ended, 299 when it runs from no named file.
    [[nodiscard]] bool ImagePath(std::u16string& path) const;
    // TerminateProcess: SIGKILL through the pidfd (a killed process has no exit code of its choosing).
    [[nodiscard]] bool Terminate() const;
    // WaitForSingleObject: true once the process has ended, false (258) after timeoutMs.
    [[nodiscard]] bool WaitForExit(uint32_t timeoutMs) const;

private:
    UniqueFd fd_;
    uint32_t id_ = 0;
};

}  // namespace platform
