/*
 * Opens a named device and exchanges control requests with it, through either a Unix stream socket
 * or a character device. Open picks by the type of the file it finds and records the choice in
 * socket_; IoControl reads that to decide between framing the request on the stream and calling
 * ioctl. Open has to succeed first, as IoControl refuses to work without a descriptor.
 */
#include "platform/Device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <vector>

#include "platform/LastError.h"
#include "platform/SystemPaths.h"
#include "platform/Text.h"

namespace platform {
namespace {

// A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
// peer into an error return; otherwise SIGPIPE would by default end the process.
bool SendAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReceiveAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        // Zero means the peer closed the stream, so a reply cut short counts as a failure.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool Device::Open(const std::u16string& name) {
    const std::u16string prefix = u"\\\\.\\";
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) {
        SetLastError(kErrInvalidName);
        return false;
    }
    std::string path = DevicePath(Utf16ToUtf8(name.substr(prefix.size())));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    if (S_ISSOCK(info.st_mode)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // An equal length is refused too, because the copy below includes the terminating null.
        if (path.size() >= sizeof address.sun_path) {
            SetLastError(kErrFilenameExcedRange);
            return false;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!connection ||
            ::connect(connection.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            SetLastErrorFromErrno();
            return false;
        }
        // Taken over only once connected, so a failed attempt leaves fd_ as it was.
        fd_ = std::move(connection);
        socket_ = true;
    } else if (S_ISCHR(info.st_mode)) {
        fd_.Reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd_) {
            SetLastErrorFromErrno();
            return false;
        }
    } else {
        SetLastError(kErrFileNotFound);  // not a device
        return false;
    }
    SetLastError(kErrSuccess);
    return true;
}

bool Device::IoControl(uint32_t code, void* inBuffer, size_t inSize, void* outBuffer, size_t outSize,
                       size_t& returned) {
    returned = 0;
    if (!fd_) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (!socket_) {
        // The driver's own ioctl reads the input from and writes the output to the same buffer.
        if (inBuffer != outBuffer || inSize != outSize) {
            SetLastError(kErrInvalidParameter);
            return false;
        }
        if (::ioctl(fd_.Get(), code, inBuffer) != 0) {
            SetLastErrorFromErrno();
            return false;
        }
        // This ioctl path yields no byte count, so success is reported as the full buffer size.
        returned = outSize;
        SetLastError(kErrSuccess);
        return true;
    }
    // The frame is the code in four bytes, lowest first, then the input: 0x00222004 is sent as 04
    // 20 22 00. No length is sent, so both ends must agree on the sizes for each code.
    std::vector<uint8_t> request(4 + inSize);
    for (int i = 0; i < 4; ++i) request[i] = static_cast<uint8_t>(code >> (8 * i));
    if (inSize) std::memcpy(request.data() + 4, inBuffer, inSize);
    if (!SendAll(fd_.Get(), request.data(), request.size()) || !ReceiveAll(fd_.Get(), outBuffer, outSize)) {
        // The output buffer may be partly filled at this point; returned is still 0.
        SetLastError(kErrBrokenPipe);
        return false;
    }
    returned = outSize;
    SetLastError(kErrSuccess);
    return true;
}

Device::~Device() = default;

void Device::Leak() {
    (void)fd_.Release();  // deliberately never closed
}

}  // namespace platform
