// STUB(win32): Windows backend (2 of 3)
// FindWindowW and WM_COPYDATA are not wired in yet: no window is ever found.
#include "platform/WindowMessage.h"

#include "platform/LastError.h"

namespace platform {

std::string WindowSocketPath(const std::u16string&, const std::u16string&) {
    return {};
}

SendResult SendCopyData(const std::u16string&, const std::u16string&, uint64_t, const std::string&,
                        uint32_t) {
    SetLastError(kErrCallNotImplemented);
    return SendResult::NoWindow;
}

bool ReadCopyData(int, CopyDataMessage& message) {
    message = {};
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool AnswerCopyData(int, uint64_t) {
    SetLastError(kErrCallNotImplemented);
    return false;
}

}  // namespace platform
