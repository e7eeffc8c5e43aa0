#include "platform/WindowHost.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/LastError.h"
#include "platform/UniqueFd.h"

namespace platform {

bool ServeWindow(const std::u16string& className, const std::u16string& title,
                 const std::function<void(const std::string&)>& ready,
                 const std::function<WindowAnswer(const CopyDataMessage&)>& handle) {
    // A sender that gave up waiting must not end the window with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string path = WindowSocketPath(className, title);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        SetLastError(kErrPathNotFound);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A window of the same class and title that is gone left its socket behind; a newer one takes over.
    ::unlink(path.c_str());
    if (!listener || ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), 4) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    ready(path);
    for (;;) {
        UniqueFd client(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        CopyDataMessage message;
        // A malformed message is answered as one the window does not handle.
        WindowAnswer answer = ReadCopyData(client.Get(), message) ? handle(message) : WindowAnswer{};
        (void)AnswerCopyData(client.Get(), answer.result);  // the sender may have given up waiting
        if (answer.close) break;
    }
    ::unlink(path.c_str());
    return true;
}

}  // namespace platform
