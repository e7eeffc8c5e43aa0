// The program's side of WindowMessage.h, for the tray program's stand-in: a hidden top-level window
// of a class and title that FindWindowW finds, handing each WM_COPYDATA sent to it to a handler.
// On Windows a real window (RegisterClassExW, CreateWindowExW, a message loop); here a listener on
// the window's socket in the runtime folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/WindowMessage.h"

namespace platform {

struct WindowAnswer {
    uint64_t result = 0;  // what the sender's SendMessageW returns
    bool close = false;   // the window goes and ServeWindow returns once the answer is given
};

// Makes the window, calls ready with where it can be reached (the socket's path; on Windows the
// class and title), then hands every message to handle until an answer closes the window. False with
// the last error set when the window cannot be made.
[[nodiscard]] bool ServeWindow(const std::u16string& className, const std::u16string& title,
                               const std::function<void(const std::string& where)>& ready,
                               const std::function<WindowAnswer(const CopyDataMessage&)>& handle);

}  // namespace platform
