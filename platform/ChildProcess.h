// The one way the launcher starts a program: arguments as a list (never a shell), a deadline after
// which the child is killed and reaped, and optionally a verified descriptor as the program image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

enum class ChildStream {
    Inherit,  // the launcher's own stream
    Null,     // /dev/null
    Pipe,     // standard output / error only: into the pipe the launcher reads (ReadOutput)
};

struct ProcessStart {
    // The program's path (narrow). Ignored when image is given.
    std::string program;
    // The whole argument list, argument 0 included; passed as it is, never to a shell.
    std::vector<std::string> arguments;
    // The child's working folder; empty: the launcher's own.
    std::string workingFolder;
    // The child's environment as "NAME=value" entries; none: the launcher's own.
    std::optional<std::vector<std::string>> environment;
    ChildStream input = ChildStream::Inherit;  // Pipe is not offered for input (treated as Null)
    ChildStream output = ChildStream::Inherit;
    ChildStream error = ChildStream::Inherit;  // Pipe: into the same pipe as the output
    // A descriptor holding the program to start instead of `program` (a verified copy): the very
    // bytes behind it run. It stays open in the child under its number, so a script's interpreter
    // can read it through "/proc/self/fd/N", which is the path the script is started by.
    int image = -1;
    // A session of its own: no controlling terminal, so the terminal's Ctrl-C and hang-up never reach it.
    bool newSession = false;
    // A console program started without a console window (Windows' CREATE_NO_WINDOW); elsewhere a
    // child has no window of its own anyway.
    bool noConsoleWindow = false;
    // Milliseconds from the start after which the child is killed; 0: no deadline.
    uint32_t deadlineMs = 0;
};

class ChildProcess {
public:
    ChildProcess() = default;
    // A child still running is killed and reaped (unless detached).
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False with the last error set (e.g. 2: no such program, 5: not executable, 193: not a
    // program) when the child could not be started; nothing is left running then.
    [[nodiscard]] bool Start(const ProcessStart& start);

    // Reads the piped output until the child closes it, up to maxBytes (more is read and dropped).
    // False at the deadline (the child is then killed and reaped, last error 1460) or on a failure.
    [[nodiscard]] bool ReadOutput(std::string& output, size_t maxBytes = 1 << 20);
    // Waits for the child's end. True with its exit code (128 + signal number when a signal ended
    // it); false at the deadline (the child is killed and reaped, last error 1460) or on a failure.
    [[nodiscard]] bool Wait(int& exitCode);
    // Wait without waiting: true with ended false while the child runs, or with ended true and its
    // exit code once it has ended; false as Wait is.
    [[nodiscard]] bool Poll(bool& ended, int& exitCode);
    // Kills the child (if it still runs) and reaps it.
    void Kill();
    // Gives the child up: it keeps running and the caller reaps it by its id.
    [[nodiscard]] uint32_t Detach();

    bool Running() const { return pid_ > 0; }
    uint32_t Id() const { return pid_ > 0 ? static_cast<uint32_t>(pid_) : 0; }
    // True when the deadline ended the child.
    bool TimedOut() const { return timedOut_; }

private:
    // Milliseconds left to the deadline, -1 for none, 0 when it has passed.
    int Remaining() const;
    bool Expire();
    bool Await(bool block, bool& ended, int& exitCode);
    void Forget();

    int pid_ = -1;
    UniqueFd pidFd_;
    UniqueFd output_;
    int64_t deadline_ = 0;  // steady clock, ms; 0 for none
    bool timedOut_ = false;
};

}  // namespace platform
