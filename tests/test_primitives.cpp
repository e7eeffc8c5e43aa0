// The shared building blocks of the platform layer: the descriptor owner, the atomic file
// replacement, the whole-file read and the process start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/SignVerifier.h"
#include "platform/AtomicFile.h"
#include "platform/ChildProcess.h"
#include "platform/LastError.h"
#include "platform/Library.h"
#include "platform/PinnedFile.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;
using platform::AtomicFileWriter;
using platform::ChildProcess;
using platform::ChildStream;
using platform::FileReplaceOptions;
using platform::ProcessStart;
using platform::UniqueFd;
using skvtest::ReadFile;
using skvtest::TempDir;
using skvtest::WriteFile;

bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Names in the folder other than the ones given: leftovers of a write.
std::vector<std::string> Leftovers(const fs::path& folder, std::initializer_list<std::string> expected) {
    std::vector<std::string> extra;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
    }
    return extra;
}

TEST(UniqueFd, ClosesExactlyWhatItOwns) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd first(raw);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.Valid());
        EXPECT_EQ(second.Get(), raw);
        UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(IsOpen(raw)) << "a move closes nothing";
    }
    EXPECT_FALSE(IsOpen(raw)) << "the last owner closed it";

    int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        UniqueFd owner(kept);
        EXPECT_EQ(owner.Release(), kept);
    }
    EXPECT_TRUE(IsOpen(kept)) << "released descriptors stay open";
    UniqueFd replaced(kept);
    int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    replaced.Reset(next);
    EXPECT_FALSE(IsOpen(kept)) << "reset closes the old one";
    EXPECT_EQ(replaced.Close(), 0);
    EXPECT_FALSE(IsOpen(next));
}

TEST(AtomicFile, NewFilesGetExactlyTheModeAskedForAndExistingOnesMayKeepTheirs) {
    TempDir dir;
    std::string target = (dir.path() / "data").string();
    mode_t saved = ::umask(077);
    FileReplaceOptions options;
    options.mode = 0640;
    EXPECT_TRUE(platform::ReplaceFile(target, "one", 3, options));
    ::umask(saved);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << "the umask must not narrow the mode";
    EXPECT_EQ(ReadFile(target), "one");

    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(target.c_str(), skvtest::kNobody, skvtest::kNobody), 0);
    }
    FileReplaceOptions keep;
    keep.keepExistingModeAndOwner = true;
    EXPECT_TRUE(platform::ReplaceFile(target, "two", 3, keep));
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    if (::geteuid() == 0) {
        EXPECT_EQ(info.st_uid, skvtest::kNobody);
    }
    EXPECT_EQ(ReadFile(target), "two");

    EXPECT_TRUE(platform::ReplaceFile(target, "three", 5));
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << "without keep, the replacement has the default mode";
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_TRUE(Leftovers(dir.path(), {"data"}).empty());
}

// Every way a write can fail leaves the target byte for byte and no temporary file behind.
TEST(AtomicFile, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    fs::path target = dir.path() / "data";
    const std::string original = "the good content\n";
    WriteFile(target, original);

    // Abandoned: destroyed before Commit, or Abandon called.
    {
        AtomicFileWriter writer;
        ASSERT_TRUE(writer.Open(target.string()));
        ASSERT_TRUE(writer.Write("partial", 7));
        EXPECT_TRUE(fs::exists(writer.TemporaryPath()));
    }
    EXPECT_EQ(ReadFile(target), original);
    EXPECT_TRUE(Leftovers(dir.path(), {"data"}).empty());

    // The disk fills part-way (a file-size limit in a child process).
    int code = skvtest::RunAsNobody([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 20;
        std::string big(65536, 'x');
        int error = 0;
        if (platform::ReplaceFile(target.string(), big.data(), big.size(), {}, &error)) return 21;
        return error == EFBIG ? 0 : 22;
    });
    if (::geteuid() == 0) {
        // nobody may not write the folder: grant it, and the child then fails on the size only.
        ASSERT_EQ(code, 22);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        code = skvtest::RunAsNobody([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {4096, 4096};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 20;
            std::string big(65536, 'x');
            int error = 0;
            if (platform::ReplaceFile(target.string(), big.data(), big.size(), {}, &error)) return 21;
            return error == EFBIG ? 0 : 22;
        });
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(target), original);
    EXPECT_TRUE(Leftovers(dir.path(), {"data"}).empty());

    // The rename fails: the target is a folder with something in it.
    fs::path folder = dir.path() / "folder";
    WriteFile(folder / "inside", "x");
    int error = 0;
    EXPECT_FALSE(platform::ReplaceFile(folder.string(), "y", 1, {}, &error));
    EXPECT_NE(error, 0);
    EXPECT_EQ(ReadFile(folder / "inside"), "x");
    EXPECT_TRUE(Leftovers(dir.path(), {"data", "folder"}).empty());

    // The folder does not exist: no temporary file can be made.
    EXPECT_FALSE(platform::ReplaceFile((dir.path() / "missing" / "x").string(), "y", 1, {}, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
}

TEST(AtomicFile, StreamedChunksReplaceTheTargetOnlyAtCommit) {
    TempDir dir;
    fs::path target = dir.path() / "data";
    WriteFile(target, "old");
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(target.string()));
    for (const char* chunk : {"a", "bc", "def"}) {
        ASSERT_TRUE(writer.Write(chunk, std::strlen(chunk)));
        EXPECT_EQ(ReadFile(target), "old") << "the target changes only at commit";
    }
    ASSERT_TRUE(writer.Commit());
    EXPECT_EQ(ReadFile(target), "abcdef");
    EXPECT_FALSE(writer.Write("x", 1)) << "a committed writer takes no more";
    EXPECT_TRUE(Leftovers(dir.path(), {"data"}).empty());
}

std::atomic<int> signalsTaken{0};
void NoteSignal(int) {
    ++signalsTaken;
}

// True once the thread sleeps in the kernel (here: blocked in a write to a full pipe).
bool Sleeping(pid_t thread) {
    std::string stat = ReadFile("/proc/self/task/" + std::to_string(thread) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Signals arriving while a write blocks must not cut the data short.
TEST(AtomicFile, WriteAllCarriesOnAfterInterruptions) {
    signalsTaken = 0;
    struct sigaction action {};
    action.sa_handler = NoteSignal;  // no SA_RESTART: a blocked write returns early
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);

    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::atomic<bool> done{false};
    std::atomic<pid_t> writerId{0};
    pthread_t writerThread{};
    bool written = false;
    std::thread writer([&] {
        writerThread = ::pthread_self();
        writerId = ::gettid();
        written = platform::WriteAll(writeEnd.Get(), data.data(), data.size());
        done = true;
    });
    while (!writerId) std::this_thread::yield();
    // While the pipe is full the writer waits in the kernel; each signal ends that wait early. The
    // first may cut a write short, the later ones hit writes that have not moved a byte (EINTR).
    for (int round = 0; round < 3 && !done; ++round) {
        while (!done && !Sleeping(writerId)) std::this_thread::yield();
        int before = signalsTaken;
        ::pthread_kill(writerThread, SIGUSR1);
        while (signalsTaken == before) std::this_thread::yield();
    }
    std::string received;
    std::vector<char> buffer(1 << 16);
    while (received.size() < data.size() && !(done && !written)) {
        ssize_t got = ::read(readEnd.Get(), buffer.data(), buffer.size());
        if (got <= 0) break;
        received.append(buffer.data(), static_cast<size_t>(got));
    }
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(signalsTaken, 3);
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

TEST(ReadWholeFile, ReadsRegularFilesUpToTheCapAndRefusesTheRest) {
    TempDir dir;
    fs::path file = dir.path() / "f";
    WriteFile(file, std::string(100, 'z'));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(platform::ReadWholeFile(file.string(), 100, bytes));
    EXPECT_EQ(bytes, std::vector<uint8_t>(100, 'z'));

    int error = 0;
    bytes = {1, 2};
    EXPECT_FALSE(platform::ReadWholeFile(file.string(), 99, bytes, &error));
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileTooLarge);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2})) << "nothing is read into a refused result";

    fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(platform::ReadWholeFile(fifo.string(), 100, bytes, &error)) << "and it did not hang";
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(platform::ReadWholeFile(dir.str(), 100, bytes, &error));
    EXPECT_FALSE(platform::ReadWholeFile((dir.path() / "missing").string(), 100, bytes, &error));
    EXPECT_EQ(error, ENOENT);

    WriteFile(file, "");
    EXPECT_TRUE(platform::ReadWholeFile(file.string(), 0, bytes));
    EXPECT_TRUE(bytes.empty());
}

// Reads a started child's whole output and waits for its end.
std::string FinishChild(ChildProcess& child, int* exitCode) {
    std::string output;
    EXPECT_TRUE(child.ReadOutput(output));
    int code = -1;
    EXPECT_TRUE(child.Wait(code));
    if (exitCode) *exitCode = code;
    return output;
}

std::string RunChild(ProcessStart start, int* exitCode = nullptr) {
    ChildProcess child;
    if (start.output == ChildStream::Inherit) start.output = ChildStream::Pipe;
    EXPECT_TRUE(child.Start(start)) << platform::GetLastError();
    return FinishChild(child, exitCode);
}

// Runs a verified program from its descriptor with its output piped.
std::string RunPinned(const platform::PinnedFile& pinned, std::vector<std::string> arguments,
                      int* exitCode = nullptr) {
    ChildProcess child;
    ProcessStart start;
    start.arguments = std::move(arguments);
    start.output = ChildStream::Pipe;
    bool started = platform::StartPinnedProgram(pinned, start, child);
    EXPECT_TRUE(started) << platform::GetLastError();
    return started ? FinishChild(child, exitCode) : std::string();
}

TEST(ChildProcess, PassesArgumentsFolderAndEnvironmentAsGiven) {
    ProcessStart literal;
    literal.program = "/usr/bin/printf";
    literal.arguments = {"printf", "%s|", "a b", "$(id)", ";echo x", "*"};
    EXPECT_EQ(RunChild(literal), "a b|$(id)|;echo x|*|") << "no shell saw the arguments";

    TempDir dir;
    ProcessStart shell;
    shell.program = "/bin/sh";
    shell.arguments = {"sh", "-c", "pwd; echo \"[$SKV_A][$HOME]\"; echo to-error >&2; exit 7"};
    shell.workingFolder = dir.str();
    shell.environment = std::vector<std::string>{"SKV_A=given", "PATH=/usr/bin:/bin"};
    shell.error = ChildStream::Null;
    int code = 0;
    EXPECT_EQ(RunChild(shell, &code), dir.str() + "\n[given][]\n")
        << "the environment is replaced, not added to";
    EXPECT_EQ(code, 7);

    ::setenv("SKV_INHERITED", "yes", 1);
    shell.environment.reset();
    shell.workingFolder.clear();
    shell.error = ChildStream::Pipe;
    shell.arguments = {"sh", "-c", "echo $SKV_INHERITED; echo to-error >&2; kill -9 $$"};
    EXPECT_EQ(RunChild(shell, &code), "yes\nto-error\n");
    EXPECT_EQ(code, 128 + SIGKILL);
    ::unsetenv("SKV_INHERITED");
}

TEST(ChildProcess, AProgramThatCannotStartFailsClearly) {
    ChildProcess child;
    ProcessStart start;
    start.program = "/nonexistent/program";
    start.arguments = {"program"};
    EXPECT_FALSE(child.Start(start));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
    EXPECT_FALSE(child.Running());
    TempDir dir;
    const std::pair<std::string, uint32_t> cases[] = {
        {"plain text\n", platform::kErrBadFormat},
        {"#!/nonexistent/interpreter\n", platform::kErrFileNotFound}};
    for (const auto& [content, error] : cases) {
        fs::path file = dir.path() / "not-a-program";
        WriteFile(file, content);
        ::chmod(file.c_str(), 0755);
        start.program = file.string();
        EXPECT_FALSE(child.Start(start)) << content;
        EXPECT_EQ(platform::GetLastError(), error) << content;
    }
}

// The deadline ends a child that never finishes, and it is reaped (no zombie is left).
TEST(ChildProcess, TheDeadlineKillsAndReapsTheChild) {
    for (bool readFirst : {true, false}) {
        ChildProcess child;
        ProcessStart start;
        start.program = "/bin/sleep";
        start.arguments = {"sleep", "1000"};
        start.output = ChildStream::Pipe;
        start.deadlineMs = 30;
        ASSERT_TRUE(child.Start(start));
        pid_t pid = static_cast<pid_t>(child.Id());
        int code = 0;
        std::string output;
        if (readFirst) {
            EXPECT_FALSE(child.ReadOutput(output));
        } else {
            EXPECT_FALSE(child.Wait(code));
        }
        EXPECT_EQ(platform::GetLastError(), platform::kErrTimeout);
        EXPECT_TRUE(child.TimedOut());
        EXPECT_FALSE(child.Running());
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
        EXPECT_EQ(errno, ECHILD);
    }
    // Dropped while running: killed and reaped too.
    pid_t pid = 0;
    {
        ChildProcess child;
        ProcessStart start;
        start.program = "/bin/sleep";
        start.arguments = {"sleep", "1000"};
        ASSERT_TRUE(child.Start(start));
        pid = static_cast<pid_t>(child.Id());
    }
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

// Poll answers at once: running while the child runs, the exit code once it has ended (the child is
// then reaped), and past the deadline the child is killed and reaped as Wait does.
TEST(ChildProcess, PollAnswersWithoutWaiting) {
    ChildProcess child;
    ProcessStart start;
    start.program = "/bin/sh";
    start.arguments = {"sh", "-c", "exit 5"};
    ASSERT_TRUE(child.Start(start));
    pid_t pid = static_cast<pid_t>(child.Id());
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0) << "ended, not reaped";
    bool ended = false;
    int code = -1;
    ASSERT_TRUE(child.Poll(ended, code));
    EXPECT_TRUE(ended);
    EXPECT_EQ(code, 5);
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";

    start.program = "/bin/sleep";
    start.arguments = {"sleep", "1000"};
    start.deadlineMs = 30;
    ASSERT_TRUE(child.Start(start));
    pid = static_cast<pid_t>(child.Id());
    ASSERT_TRUE(child.Poll(ended, code));
    EXPECT_FALSE(ended);
    EXPECT_TRUE(child.Running());
    while (child.Poll(ended, code)) ASSERT_FALSE(ended) << "sleep 1000 ends only by the deadline";
    EXPECT_EQ(platform::GetLastError(), platform::kErrTimeout);
    EXPECT_TRUE(child.TimedOut());
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
}

// A verified script runs from its descriptor: the interpreter reads the very file that was opened,
// even after the path was replaced.
TEST(ChildProcess, AVerifiedScriptRunsFromItsDescriptor) {
    TempDir dir;
    fs::path script = dir.path() / "setup.sh";
    WriteFile(script, "#!/bin/sh\necho \"opened copy ran with $# arguments: $1\"\n");
    ::chmod(script.c_str(), 0755);
    platform::PinnedFile pinned;
    ASSERT_TRUE(pinned.Open(platform::Utf8ToUtf16(script.string())));
    fs::path impostor = dir.path() / "impostor";
    WriteFile(impostor, "#!/bin/sh\necho impostor ran\n");
    ::chmod(impostor.c_str(), 0755);
    fs::rename(impostor, script);

    int code = -1;
    EXPECT_EQ(RunPinned(pinned, {"setup.sh", "--quiet"}, &code),
              "opened copy ran with 1 arguments: --quiet\n");
    EXPECT_EQ(code, 0);
}

// A verified program rewritten in place by its unprivileged owner after the check: what starts is
// what was checked.
TEST(VerifiedStart, TheOwnerRewritingTheProgramAfterTheCheckChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the program to another user";
    skvtest::TrustedSystemRoot root;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::path program = dir.path() / "setup.sh";
    // The signature is appended after the script's last line, which it never reaches.
    WriteFile(program, "#!/bin/sh\necho verified \"$1\"\nexit 0\n");
    skvtest::TestPki::Sign(program.string(), skvtest::TestPki::Get().Maker());
    ASSERT_EQ(::chown(program.c_str(), skvtest::kNobody, skvtest::kNobody), 0);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

    platform::PinnedFile verified;
    ASSERT_TRUE(VerifyProgramSignature(platform::Utf8ToUtf16(program.string()), &verified));
    ASSERT_TRUE(verified.IsSealed());
    const std::string attack = "#!/bin/sh\necho attacker\nexit 0\n";
    ASSERT_EQ(skvtest::RunAsNobody([&] {
                  UniqueFd fd(::open(program.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
                  return fd && platform::WriteAll(fd.Get(), attack.data(), attack.size()) ? 0 : 1;
              }),
              0);
    ASSERT_EQ(ReadFile(program), attack);

    EXPECT_EQ(RunPinned(verified, {"setup.sh", "-y"}), "verified -y\n");

    // The right to run it stays the original's: without an execute bit the copy does not start.
    ASSERT_EQ(::chmod(program.c_str(), 0644), 0);
    ChildProcess child;
    ProcessStart start;
    start.arguments = {"setup.sh", "-y"};
    EXPECT_FALSE(platform::StartPinnedProgram(verified, start, child));
    EXPECT_EQ(platform::GetLastError(), platform::kErrAccessDenied);
}

// A file is copied only when someone other than root and the opener could change it: the file
// itself, or any folder on its way (a sticky folder open to all, as /tmp, lets no one replace what
// is not theirs).
TEST(PinnedFile, OnlyAFileOthersCouldChangeIsSealed) {
    if (!skvtest::CanDropPrivileges()) GTEST_SKIP() << "needs root to play the other user";
    const uid_t other = skvtest::UnprivilegedUser().uid;
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    struct Case {
        std::string name;
        mode_t fileMode;
        uid_t fileOwner;
        mode_t folderMode;  // of the folder holding the file
        uid_t folderOwner;
        mode_t aboveMode;  // of the folder above that one
        bool sealed;
    };
    const Case cases[] = {
        {"root's file in root's folders", 0644, 0, 0755, 0, 0755, false},
        {"the other user's file", 0644, other, 0755, 0, 0755, true},
        {"group may write the file", 0664, 0, 0755, 0, 0755, true},
        {"others may write the file", 0646, 0, 0755, 0, 0755, true},
        {"the folder belongs to the other user", 0644, 0, 0755, other, 0755, true},
        {"anyone may write the folder", 0644, 0, 0777, 0, 0755, true},
        {"anyone may write the folder above", 0644, 0, 0755, 0, 0777, true},
        {"a sticky folder open to all", 0644, 0, 01777, 0, 0755, false},
        {"root's folder in a sticky folder open to all", 0644, 0, 0755, 0, 01777, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path above = dir.path() / ("case" + std::to_string(index++));
        fs::path folder = above / "folder";
        fs::path file = folder / "program";
        WriteFile(file, "#!/bin/sh\necho checked\n");
        ASSERT_EQ(::chown(file.c_str(), c.fileOwner, c.fileOwner), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chmod(above.c_str(), c.aboveMode), 0);
        platform::PinnedFile pinned;
        ASSERT_TRUE(pinned.Open(platform::Utf8ToUtf16(file.string())));
        EXPECT_EQ(pinned.IsSealed(), c.sealed);
        EXPECT_TRUE(pinned.IsProtected());
        EXPECT_EQ(pinned.Handle() == pinned.OriginalHandle(), !c.sealed);
    }

    // Reached through a link, the file is not the one its folder is asked about: sealed.
    fs::path target = dir.path() / "case0/folder/program";
    fs::create_symlink(target, dir.path() / "link");
    platform::PinnedFile linked;
    ASSERT_TRUE(linked.Open(platform::Utf8ToUtf16((dir.path() / "link").string())));
    EXPECT_TRUE(linked.IsSealed());

    // The same rule for an unprivileged opener: its own file and root's are used as they are, a
    // third user's is copied.
    fs::path own = dir.path() / "own";
    fs::create_directories(own);
    ASSERT_EQ(::chown(own.c_str(), other, other), 0);
    WriteFile(own / "mine", "mine\n");
    WriteFile(own / "roots", "root's\n");
    WriteFile(own / "third", "a third user's\n");
    ASSERT_EQ(::chown((own / "mine").c_str(), other, other), 0);
    ASSERT_EQ(::chown((own / "third").c_str(), 12345, 12345), 0);
    skvtest::SubjectResult result = skvtest::RunUnprivileged([&](std::string& detail) {
        for (const char* name : {"mine", "roots", "third"}) {
            platform::PinnedFile pinned;
            if (!pinned.Open(platform::Utf8ToUtf16((own / name).string()))) return false;
            detail += std::string(name) + (pinned.IsSealed() ? ":sealed " : ":direct ");
        }
        return true;
    });
    ASSERT_TRUE(result.ran) << result.detail;
    EXPECT_TRUE(result.value) << result.detail;
    EXPECT_EQ(result.detail, "mine:direct roots:direct third:sealed ");
}

// No size limit where no copy is made; a file too large to seal that others could change is held
// open for reading but never loaded or started.
TEST(PinnedFile, OnlyAFileOthersCouldChangeIsLimitedInSize) {
    if (!skvtest::CanDropPrivileges()) GTEST_SKIP() << "needs root to play the other user";
    TempDir dir;
    const uint64_t size = platform::PinnedFile::kMaxSealedSize + 1;
    fs::path program = dir.path() / "large";
    WriteFile(program, "#!/bin/sh\nexit 3\n");
    ASSERT_EQ(::truncate(program.c_str(), static_cast<off_t>(size)), 0);  // sparse
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    for (bool othersMayWrite : {false, true}) {
        SCOPED_TRACE(othersMayWrite ? "the other user's" : "root's");
        uid_t owner = othersMayWrite ? skvtest::UnprivilegedUser().uid : 0;
        ASSERT_EQ(::chown(program.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        platform::PinnedFile pinned;
        ASSERT_TRUE(pinned.Open(platform::Utf8ToUtf16(program.string())));
        EXPECT_FALSE(pinned.IsSealed());
        EXPECT_EQ(pinned.IsProtected(), !othersMayWrite);
        ChildProcess child;
        ProcessStart start;
        start.output = ChildStream::Pipe;
        bool started = platform::StartPinnedProgram(pinned, start, child);
        EXPECT_EQ(started, !othersMayWrite);
        if (started) {
            int code = 0;
            FinishChild(child, &code);
            EXPECT_EQ(code, 3);
        } else {
            EXPECT_EQ(platform::GetLastError(), platform::kErrFileTooLarge);
            EXPECT_EQ(platform::LoadLibraryFromFile(pinned), nullptr);
            EXPECT_EQ(platform::GetLastError(), platform::kErrFileTooLarge);
        }
    }
}

// Whoever besides root and this user can write the program could change it between the check and the
// start: then it starts from the sealed copy, and the checked bytes run. Only a program that no one
// else can write starts as the file itself (it finds its folder through its own name).
TEST(VerifiedStart, AProgramOthersCanWriteStartsFromTheCheckedBytes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the program to another user";
    skvtest::TrustedSystemRoot root;
    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool othersWrite;  // the rewrite is another user's; else root's own
        const char* runs;
    };
    const Case cases[] = {
        {"owned by another user", skvtest::kNobody, 0, 0755, true, "verified\n"},
        {"writable by its group", 0, skvtest::kNobody, 0775, true, "verified\n"},
        {"writable by anyone", 0, 0, 0757, true, "verified\n"},
        {"root's alone", 0, 0, 0755, false, "rewritten\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path program = dir.path() / "setup.sh";
        WriteFile(program, "#!/bin/sh\necho verified\nexit 0\n");
        skvtest::TestPki::Sign(program.string(), skvtest::TestPki::Get().Maker());
        ASSERT_EQ(::chown(program.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(program.c_str(), c.mode), 0);

        platform::PinnedFile verified;
        ASSERT_TRUE(VerifyProgramSignature(platform::Utf8ToUtf16(program.string()), &verified));
        const std::string rewrite = "#!/bin/sh\necho rewritten\nexit 0\n";
        auto write = [&] {
            UniqueFd fd(::open(program.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
            return fd && platform::WriteAll(fd.Get(), rewrite.data(), rewrite.size()) ? 0 : 1;
        };
        ASSERT_EQ(c.othersWrite ? skvtest::RunAsNobody(write) : write(), 0);
        ASSERT_EQ(ReadFile(program), rewrite);
        EXPECT_EQ(RunPinned(verified, {"setup.sh"}), c.runs);
    }
}

}  // namespace
