/*
 * Carries one message and its answer over a Unix stream socket named after a window's class and
 * title. SendCopyData sends a 16-byte header and the data, then waits for an 8-byte result; the
 * receiver calls ReadCopyData, then AnswerCopyData, on the accepted socket. Numbers travel
 * little-endian, with the message at offset 0, dwData at 4 and the data size at 12, so both sides
 * must change together.
 */
#include "platform/WindowMessage.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/SystemPaths.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace platform {

namespace {

// A slash would split the file name into folders and a NUL would cut it short, so "a/b" becomes
// "a_b".
std::string Part(const std::u16string& text) {
    std::string part = Utf16ToUtf8(text);
    for (char& c : part)
        if (c == '/' || c == '\0') c = '_';
    return part;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of SIGPIPE.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes, waiting at most timeoutMs in all (-1: no limit).
bool ReadAll(int fd, char* data, size_t size, int timeoutMs) {
    while (size > 0) {
        pollfd wait{fd, POLLIN, 0};
        int ready = ::poll(&wait, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed before all the bytes came, which fails like an error.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void PutLe(char* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>(value >> (8 * i));
}
uint64_t GetLe(const char* in, int bytes) {
    uint64_t value = 0;
    // Going through uint8_t stops a byte such as 0x80 from sign-extending over the higher ones.
    for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(in[i])) << (8 * i);
    return value;
}

}  // namespace

// Sender and receiver must both name the socket through here to meet. Empty means there is no
// usable runtime folder.
std::string WindowSocketPath(const std::u16string& className, const std::u16string& title) {
    std::string folder;
    if (!RuntimeFolder(folder)) return {};
    return folder + "/window." + Part(className) + "." + Part(title);
}

SendResult SendCopyData(const std::u16string& className, const std::u16string& title, uint64_t dwData,
                        const std::string& data, uint32_t timeoutMs) {
    const std::string path = WindowSocketPath(className, title);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return SendResult::NoWindow;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket || ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return SendResult::NoWindow;
    const int fd = socket.Get();
    char head[16];
    PutLe(head, kWmCopyData, 4);
    PutLe(head + 4, dwData, 8);
    PutLe(head + 12, data.size(), 4);
    char answer[8];
    // The timeout covers only the wait for the answer; 0xFFFFFFFF turns into -1, no limit.
    // NoAnswer does not prove the message went unhandled, as the receiver may have acted on it
    // before the wait ended.
    bool handled = WriteAll(fd, head, sizeof head) && WriteAll(fd, data.data(), data.size()) &&
                   ReadAll(fd, answer, sizeof answer, static_cast<int>(timeoutMs));
    return handled ? SendResult::Handled : SendResult::NoAnswer;
}

bool ReadCopyData(int socket, CopyDataMessage& message) {
    char head[16];
    if (!ReadAll(socket, head, sizeof head, 5000)) return false;
    message.message = static_cast<uint32_t>(GetLe(head, 4));
    message.dwData = GetLe(head + 4, 8);
    uint64_t size = GetLe(head + 12, 4);
    // Checked before the buffer is allocated, as the size comes from the sender; 65536 itself is
    // accepted. On failure, message may already be partly filled.
    if (size > 65536) return false;
    message.data.assign(size, '\0');
    return ReadAll(socket, message.data.data(), size, 5000);
}

bool AnswerCopyData(int socket, uint64_t result) {
    char answer[8];
    PutLe(answer, result, 8);
    return WriteAll(socket, answer, sizeof answer);
}

}  // namespace platform
