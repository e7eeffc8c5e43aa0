/*
 * Runs a test's callable in a forked child, with or without giving up root first, and brings its
 * answer back over a pipe. The child writes one result byte and the detail text; the parent reads
 * until end of file or a timeout, then kills a stuck child and reaps it. The end of file is the
 * signal that the report is complete, so each side closes the pipe end it does not use right after
 * the fork. A holder adds a second pipe whose closing tells the child to exit.
 */
#include "support/Unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace skvtest {
namespace {

// The report on the pipe: one byte for the result, then the detail text.
constexpr char kFalse = '0';
constexpr char kTrue = '1';
constexpr char kNoDrop = 'x';

// A pipe may take only part of the text, so the loop goes on from done; an interrupted write is
// repeated, and on another error the rest is given up.
void WriteAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

// In the child: drops to ids for good; false when any step fails or could be undone.
bool DropTo(const UserIds& ids) {
    // The user id goes last: clearing the groups and changing the group need the rights that
    // setresuid gives away.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(ids.gid, ids.gid, ids.gid) != 0 ||
        ::setresuid(ids.uid, ids.uid, ids.uid) != 0)
        return false;
    // Getting root back has to fail; all three user ids were set, so no saved id is left to return
    // to.
    return ::setuid(0) != 0 && ::geteuid() == ids.uid;
}

// Forks a child that drops its rights, runs subject and writes its report to the pipe; then, when
// holdFd is given, waits until that descriptor reads end of file.
pid_t StartChild(const Subject& subject, bool drop, int reportFd, int otherEnd, int holdFd,
                 int holdOtherEnd) {
    // Looked up before the fork, so that the child needs no user database.
    const UserIds ids = UnprivilegedUser();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(otherEnd);
    // If the child kept its own copy of the write end, its read below would never see end of file.
    if (holdOtherEnd >= 0) ::close(holdOtherEnd);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that died
    std::string report;
    if (drop && !DropTo(ids)) {
        report = std::string(1, kNoDrop) + "cannot drop to uid " + std::to_string(ids.uid) + ": " +
                 std::strerror(errno);
    } else {
        std::string detail;
        bool value = subject(detail);
        report = std::string(1, value ? kTrue : kFalse) + detail;
    }
    WriteAll(reportFd, report);
    ::close(reportFd);
    if (holdFd >= 0) {
        char byte;
        while (::read(holdFd, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    ::_exit(0);
}

// Reads the report until the child closes the pipe or the deadline passes.
SubjectResult ReadReport(int fd, int deadlineMs, bool& timedOut) {
    std::string text;
    timedOut = false;
    for (;;) {
        pollfd wait{fd, POLLIN, 0};
        int ready = ::poll(&wait, 1, deadlineMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut = true;
            break;
        }
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file: the last write end is closed and the report is complete.
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    SubjectResult result;
    if (timedOut) {
        result.detail = "timed out";
    } else if (text.empty()) {
        // A crash closes the pipe before the first byte is written, which is how it shows here.
        result.detail = "the child ended without a report";
    } else if (text[0] == kNoDrop) {
        result.detail = text.substr(1);
    } else {
        result.ran = true;
        result.value = text[0] == kTrue;
        result.detail = text.substr(1);
    }
    return result;
}

// Waiting is needed even for a killed child, or it stays a zombie.
void Reap(pid_t pid, bool kill) {
    if (pid <= 0) return;
    if (kill) ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

UserIds UnprivilegedUser() {
    UserIds ids{65534, 65534};
    if (const passwd* user = ::getpwnam("nobody")) {
        ids.uid = user->pw_uid;
        ids.gid = user->pw_gid;
    }
    return ids;
}

bool CanDropPrivileges() {
    return ::geteuid() == 0;
}

namespace {
SubjectResult RunChild(const Subject& subject, bool drop, int deadlineMs) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {false, false, "pipe failed"};
    pid_t pid = StartChild(subject, drop, report[1], report[0], -1, -1);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return {false, false, "fork failed"};
    }
    bool timedOut = false;
    SubjectResult result = ReadReport(report[0], deadlineMs, timedOut);
    ::close(report[0]);
    Reap(pid, timedOut);
    return result;
}
}  // namespace

SubjectResult RunUnprivileged(const Subject& subject, int deadlineMs) {
    return RunChild(subject, true, deadlineMs);
}

SubjectResult RunInChild(const Subject& subject, int deadlineMs) {
    return RunChild(subject, false, deadlineMs);
}

UnprivilegedHolder::UnprivilegedHolder(const Subject& setup, int deadlineMs) {
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        result_.detail = "pipe failed";
        return;
    }
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        result_.detail = "pipe failed";
        return;
    }
    pid_ = StartChild(setup, true, report[1], report[0], hold[0], hold[1]);
    ::close(report[1]);
    ::close(hold[0]);
    // Kept open as long as the child should live; Stop closes it.
    release_ = hold[1];
    if (pid_ < 0) {
        ::close(report[0]);
        result_.detail = "fork failed";
        return;
    }
    bool timedOut = false;
    result_ = ReadReport(report[0], deadlineMs, timedOut);
    ::close(report[0]);
    if (timedOut) Stop();
}

UnprivilegedHolder::~UnprivilegedHolder() {
    Stop();
}

// May run twice, by hand and from the destructor: both members are reset to -1, and Reap ignores
// such a pid.
void UnprivilegedHolder::Stop() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    // The child ends by itself once its pipe closes; one stuck in setup is killed.
    if (pid_ > 0 && !result_.ran && result_.detail == "timed out") ::kill(pid_, SIGKILL);
    Reap(pid_, false);
    pid_ = -1;
}

}  // namespace skvtest
