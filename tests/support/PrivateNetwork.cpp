/*
 * Forks a child that moves into a new network namespace, brings loopback up there, runs the
 * subject and sends one report back through a pipe. The report's first character is the verdict, Y
 * when the subject ran and N when something failed, and the rest is text for the caller. The
 * parent reads to end of file, reaps the child and turns the report into the result's flags.
 */
#include "support/PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/UniqueFd.h"

namespace skvtest {

namespace {

bool LoopbackUp(std::string& why) {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(socket.Get(), SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(socket.Get(), SIOCSIFFLAGS, &request) == 0;
    if (!ok) why = std::string("ioctl: ") + std::strerror(errno);
    return ok;
}

// A pipe may take only part of a long report, so each pass resumes at done.
void WriteAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

PrivateNetworkResult RunInPrivateNetwork(const std::function<std::string()>& subject, int deadlineMs) {
    PrivateNetworkResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.output = "pipe failed";
        return result;
    }
    platform::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    pid_t pid = ::fork();
    if (pid == 0) {
        readEnd.Reset();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::signal(SIGPIPE, SIG_IGN);  // a peer that went away is a failed write, not the child's end
        std::string why;
        std::string report;
        if (::unshare(CLONE_NEWNET) != 0)
            report = std::string("Nunshare: ") + std::strerror(errno);
        else if (!LoopbackUp(why))
            report = "Nloopback " + why;
        else
            report = "Y" + subject();
        WriteAll(writeEnd.Get(), report);
        writeEnd.Reset();
        ::_exit(0);
    }
    // The parent's copy of the write end must go, or read would never see end of file after the
    // child exits.
    writeEnd.Reset();
    std::string text;
    for (;;) {
        pollfd wait{readEnd.Get(), POLLIN, 0};
        int ready = ::poll(&wait, 1, deadlineMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            ::kill(pid, SIGKILL);
            text = "Ntimed out";
            break;
        }
        char buffer[4096];
        ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    readEnd.Reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (text.empty()) {
        result.output = "the child died";
        return result;
    }
    result.ran = text[0] == 'Y';
    // "Nunshare: ..." clears available, so the caller can skip; "Ntimed out" matches neither
    // prefix, so available stays true with ran false.
    result.available = result.ran || (text.rfind("Nunshare", 0) != 0 && text.rfind("Nloopback", 0) != 0);
    result.output = text.substr(1);
    return result;
}

}  // namespace skvtest
