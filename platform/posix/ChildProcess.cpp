/*
 * Runs one child process at a time with redirected streams, an optional deadline and a process
 * descriptor to wait on and signal through. Start spawns the child and sets the deadline, which
 * ReadOutput, Wait and Poll then share; whichever finds it passed kills the child through Expire.
 * Piped output has to be read before Wait or a Poll that sees the end, because both close the pipe
 * once the child is reaped. A child still held when the object is destroyed, restarted or assigned
 * to is killed and reaped, unless Detach let it go.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/LastError.h"

extern char** environ;

namespace platform {
namespace {

// The steady clock keeps a change of the system time from moving a deadline.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// Adds the file action for one standard stream and returns 0 or an errno value, as the posix_spawn
// functions do.
int Redirect(posix_spawn_file_actions_t& actions, ChildStream stream, int target, int pipeEnd) {
    switch (stream) {
        case ChildStream::Inherit:
            return 0;
        case ChildStream::Null:
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                    target == 0 ? O_RDONLY : O_WRONLY, 0);
        case ChildStream::Pipe:
            if (pipeEnd < 0)
                return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDONLY, 0);
            return posix_spawn_file_actions_adddup2(&actions, pipeEnd, target);
    }
    return EINVAL;
}

// Called directly: the C library's header of this release lacks C linkage for C++.
int OpenPidFd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int SignalPidFd(int pidFd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0));
}

bool Failed(int error) {
    SetLastError(ErrorFromErrno(error));
    return false;
}

}  // namespace

ChildProcess::~ChildProcess() {
    Kill();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      pidFd_(std::move(other.pidFd_)),
      output_(std::move(other.output_)),
      deadline_(other.deadline_),
      timedOut_(other.timedOut_) {
    // The plain integer must be cleared by hand, or the moved-from object's destructor would try
    // to kill a child it no longer owns.
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    // Without this test a self-assignment would kill the very child it is meant to keep.
    if (this != &other) {
        Kill();
        pid_ = other.pid_;
        pidFd_ = std::move(other.pidFd_);
        output_ = std::move(other.output_);
        deadline_ = other.deadline_;
        timedOut_ = other.timedOut_;
        other.pid_ = -1;
    }
    return *this;
}

bool ChildProcess::Start(const ProcessStart& start) {
    Kill();
    timedOut_ = false;
    if (start.arguments.empty() || (start.image < 0 && start.program.empty())) return Failed(EINVAL);

    std::vector<char*> argv;
    for (const auto& argument : start.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // A given environment replaces the inherited one entirely; an empty one still gets its
    // terminator, so the child starts with no variables.
    if (start.environment) {
        for (const auto& entry : *start.environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }

    // Output and error share one pipe when both are piped, so the reader gets them mixed in the
    // order written.
    bool piped = start.output == ChildStream::Pipe || start.error == ChildStream::Pipe;
    UniqueFd readEnd, writeEnd;
    if (piped) {
        int ends[2];
        // Close-on-exec keeps both ends out of the started program; only the copies that dup2 puts
        // on 1 or 2 survive the exec.
        if (::pipe2(ends, O_CLOEXEC) != 0) return Failed(errno);
        readEnd.Reset(ends[0]);
        writeEnd.Reset(ends[1]);
    }

    SpawnSetup setup;
    // These functions return their error instead of setting errno, so rc carries the first failure
    // past the remaining steps. A pipe asked for on input is replaced by /dev/null.
    int rc =
        Redirect(setup.actions, start.input == ChildStream::Pipe ? ChildStream::Null : start.input, 0, -1);
    if (rc == 0) rc = Redirect(setup.actions, start.output, 1, writeEnd.Get());
    if (rc == 0) rc = Redirect(setup.actions, start.error, 2, writeEnd.Get());
    // File actions run before the exec, so a relative program path is looked up from this folder.
    if (rc == 0 && !start.workingFolder.empty())
        rc = posix_spawn_file_actions_addchdir_np(&setup.actions, start.workingFolder.c_str());
    std::string path = start.program;
    if (start.image >= 0) {
        // dup2 onto itself clears close-on-exec: the image stays reachable for a script's
        // interpreter, which opens the path the kernel hands it ("/proc/self/fd/N").
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, start.image, start.image);
        path = "/proc/self/fd/" + std::to_string(start.image);
    }
    // The child starts with default signal handling and nothing blocked, whatever the launcher set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Caught signals return to their default at exec by themselves, but ignored ones would stay
    // ignored in the child.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    // The mask and the default set have no effect unless their flags are set too.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (start.newSession) flags |= POSIX_SPAWN_SETSID;
    if (rc == 0) rc = posix_spawnattr_setflags(&setup.attributes, flags);
    if (rc != 0) return Failed(rc);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(),
                       start.environment ? envp.data() : environ);
    if (rc != 0) return Failed(rc);
    pid_ = pid;
    int pidFd = OpenPidFd(pid);
    if (pidFd < 0) {
        // Saved first, since kill and waitpid may overwrite errno. Without the descriptor the
        // child could be neither polled nor signalled, so Start gives it up.
        int error = errno;
        (void)::kill(pid, SIGKILL);  // the waitpid below reaps it either way
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return Failed(error);
    }
    pidFd_.Reset(pidFd);
    // The parent's write end closes when Start returns; held any longer, it would keep ReadOutput
    // from ever seeing the end of the stream.
    output_ = std::move(readEnd);
    // Zero means no deadline. With the clock at 10000 and 500 ms allowed it is 10500, and
    // Remaining gives 300 at 10200.
    deadline_ = start.deadlineMs ? NowMs() + start.deadlineMs : 0;
    SetLastError(kErrSuccess);
    return true;
}

// The result is a poll timeout: -1 waits without limit, 0 means the deadline has passed.
int ChildProcess::Remaining() const {
    if (deadline_ == 0) return -1;
    int64_t left = deadline_ - NowMs();
    if (left <= 0) return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Kill also forgets the child, so a later Wait fails with ECHILD, while timedOut_ stays set until
// the next Start.
bool ChildProcess::Expire() {
    timedOut_ = true;
    Kill();
    SetLastError(kErrTimeout);
    return false;
}

// Reads until every write end is closed, which can be after the child's exit if a process it
// started inherited one. The child is not reaped here.
bool ChildProcess::ReadOutput(std::string& output, size_t maxBytes) {
    output.clear();
    if (!output_) return Failed(EBADF);
    char buffer[4096];
    for (;;) {
        int left = Remaining();
        if (left == 0) return Expire();
        pollfd entry{output_.Get(), POLLIN, 0};
        int ready = ::poll(&entry, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Failed(errno);
        if (ready == 0) return Expire();
        ssize_t got = ::read(output_.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Failed(errno);
        if (got == 0) break;
        // Output beyond maxBytes is read and dropped, so the child never blocks on a full pipe.
        // With a limit of 5000, a second read of 4096 bytes adds 904.
        size_t room = maxBytes - output.size();
        output.append(buffer, static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room);
    }
    output_.Reset();
    SetLastError(kErrSuccess);
    return true;
}

bool ChildProcess::Wait(int& exitCode) {
    bool ended = false;
    return Await(true, ended, exitCode);
}

bool ChildProcess::Poll(bool& ended, int& exitCode) {
    return Await(false, ended, exitCode);
}

// Shared by Wait and Poll. The deadline is checked before the child's state, so a Poll after it
// also kills the child and returns false.
bool ChildProcess::Await(bool block, bool& ended, int& exitCode) {
    ended = false;
    if (pid_ <= 0) return Failed(ECHILD);
    for (;;) {
        int left = Remaining();
        if (left == 0) return Expire();
        pollfd entry{pidFd_.Get(), POLLIN, 0};
        // A process descriptor becomes readable when its process ends; a timeout of 0 makes Poll
        // return at once.
        int ready = ::poll(&entry, 1, block ? left : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Failed(errno);
        if (ready > 0) break;
        if (block) return Expire();
        SetLastError(kErrSuccess);
        return true;  // still running
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return Failed(errno);
    }
    Forget();
    ended = true;
    // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL, 9, gives 137.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    SetLastError(kErrSuccess);
    return true;
}

void ChildProcess::Forget() {
    pid_ = -1;
    pidFd_.Reset();
    output_.Reset();
}

void ChildProcess::Kill() {
    if (pid_ > 0) {
        // Through the process descriptor: the signal cannot reach a later process of the same id.
        (void)SignalPidFd(pidFd_.Get(), SIGKILL);  // already gone is as good
        // SIGKILL cannot be caught, so this wait ends, and reaping leaves no zombie behind.
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        Forget();
    }
    output_.Reset();
}

// Lets the child run on: with pid_ cleared, this object no longer signals or reaps it. The id is
// taken before the fields are reset, and the pipe's read end is closed.
uint32_t ChildProcess::Detach() {
    uint32_t id = Id();
    pid_ = -1;
    pidFd_.Reset();
    output_.Reset();
    return id;
}

}  // namespace platform
