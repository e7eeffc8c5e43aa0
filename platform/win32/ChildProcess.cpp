// STUB(win32): Windows backend (2 of 3)
// CreateProcessW is not wired in yet: no child is ever started.
#include "platform/ChildProcess.h"

#include "platform/LastError.h"

namespace platform {

ChildProcess::~ChildProcess() = default;

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), deadline_(other.deadline_), timedOut_(other.timedOut_) {
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    pid_ = other.pid_;
    deadline_ = other.deadline_;
    timedOut_ = other.timedOut_;
    other.pid_ = -1;
    return *this;
}

bool ChildProcess::Start(const ProcessStart&) {
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool ChildProcess::ReadOutput(std::string& output, size_t) {
    output.clear();
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool ChildProcess::Wait(int& exitCode) {
    exitCode = -1;
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool ChildProcess::Poll(bool& ended, int& exitCode) {
    ended = false;
    exitCode = -1;
    SetLastError(kErrCallNotImplemented);
    return false;
}

void ChildProcess::Kill() {}

uint32_t ChildProcess::Detach() {
    return 0;
}

}  // namespace platform
