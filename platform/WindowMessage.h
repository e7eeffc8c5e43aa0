// FindWindowW and SendMessageW(WM_COPYDATA) for a program's hidden window: here the program listens
// on a Unix socket in the runtime folder named after the window's class and title.
// A message is 16 bytes, little-endian: WM_COPYDATA (0x4A, 4 bytes), dwData (8 bytes), cbData
// (4 bytes), then cbData bytes; the program answers with its 8-byte result once it has handled it.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr uint32_t kWmCopyData = 0x4A;

// "$RUNTIME/window.<class>.<title>" (each part with '/' and NUL replaced by '_'); empty when there is
// no usable runtime folder.
std::string WindowSocketPath(const std::u16string& className, const std::u16string& title);

enum class SendResult { NoWindow, Handled, NoAnswer };

// Sends the message and waits for its answer, at most timeoutMs (SendMessageW waits without a limit;
// a program that never answers must not hold the caller for ever).
[[nodiscard]] SendResult SendCopyData(const std::u16string& className, const std::u16string& title,
                                      uint64_t dwData, const std::string& data, uint32_t timeoutMs);

// The program's side, for the stand-ins: a decoded message.
struct CopyDataMessage {
    uint32_t message = 0;
    uint64_t dwData = 0;
    std::string data;
};
// Reads one message from a connected socket; false on a short or malformed one.
[[nodiscard]] bool ReadCopyData(int socket, CopyDataMessage& message);
[[nodiscard]] bool AnswerCopyData(int socket, uint64_t result);

}  // namespace platform
