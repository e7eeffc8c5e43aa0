/*
 * Starts a program with chosen streams, environment and folder, reads its piped output, and waits
 * for, polls, kills or lets go of it. Start makes the stream handles, creates the process
 * suspended, checks and resumes it, and only then stores it in the object. From there pid_ above
 * zero means a child is held, and pidFd_ is the handle used to wait for it or end it. ReadOutput,
 * Wait and Poll share one deadline, and passing it kills the child. Piped output has to be read
 * before Wait or Poll reports the end, because that closes the pipe.
 */
#include "platform/ChildProcess.h"

#include <chrono>
#include <functional>
#include <vector>

#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/win32/CommandLine.h"
#include "platform/win32/Handle.h"
#include "platform/win32/ProcessStartSeam.h"
#include "platform/win32/ProgramImage.h"

namespace platform {
namespace {

using win32::FromHandle;
using win32::ToHandle;

// What a killed child reports; the deadline's failure (1460) is what the caller sees.
constexpr UINT kKilledExitCode = 1;

// A steady clock, so setting the system time neither shortens nor stretches a deadline.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Failed(DWORD error) {
    SetLastError(error);
    return false;
}

// wchar_t holds one UTF-16 unit on Windows, so the units are copied one for one.
std::wstring WideOf(const std::string& utf8) {
    std::u16string wide = Utf8ToUtf16(utf8);
    return std::wstring(wide.begin(), wide.end());
}

// Both failure values become an empty owner: CreateFileW and CreateNamedPipeW fail with
// INVALID_HANDLE_VALUE, CreateEventW with null.
UniqueFd Own(HANDLE handle) {
    return UniqueFd(handle == INVALID_HANDLE_VALUE || handle == nullptr ? -1 : FromHandle(handle));
}

// The pipe the child writes its output into. An anonymous pipe cannot be read with a time-out, so
// the launcher's end is a named pipe opened for overlapped reads; it takes the first and only
// instance of a fresh name, so nobody else is connected to it.
bool CreateOutputPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    // Process id and tick count alone could repeat for two pipes made in the same tick; the
    // interlocked counter keeps them apart across threads.
    static LONG counter = 0;
    const std::wstring name = L"\\\\.\\pipe\\skyvane-child-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(::InterlockedIncrement(&counter)) + L"-" +
                              std::to_wstring(::GetTickCount64());
    // Creation fails if a pipe of this name already exists, instead of adding an instance to it.
    // No security attributes are given, so the launcher's end is not inheritable.
    HANDLE server = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0,
        nullptr);
    if (server == INVALID_HANDLE_VALUE) return false;
    readEnd = Own(server);
    // Only the writing end is inheritable. The launcher's own copy of it closes when Start
    // returns; were it kept open, ReadOutput would never see the pipe break.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE client = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
        win32::LastErrorKeeper keep;
        readEnd.Reset();
        return false;
    }
    writeEnd = Own(client);
    return true;
}

// The handle a child stream gets, inheritable; null for a stream the launcher has not got either.
bool ChildStreamHandle(ChildStream stream, DWORD standard, const UniqueFd& pipeWriteEnd, UniqueFd& handle) {
    // The handle stays empty here, and streamHandle in Start puts the shared writing end in its
    // place.
    if (stream == ChildStream::Pipe && pipeWriteEnd) {
        handle.Reset();  // the pipe's own end is inheritable already
        return true;
    }
    if (stream == ChildStream::Inherit) {
        HANDLE own = ::GetStdHandle(standard);
        if (own == nullptr || own == INVALID_HANDLE_VALUE) return true;
        HANDLE copy = nullptr;
        // The launcher's own handle may not be inheritable; an inheritable copy serves the child
        // and leaves the original's setting alone.
        if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                               DUPLICATE_SAME_ACCESS))
            return true;  // a standard handle that cannot be passed on: the child goes without
        handle = Own(copy);
        return true;
    }
    // The NUL device gives a reader end of file at once and discards what is written.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const bool input = standard == STD_INPUT_HANDLE;
    HANDLE null = ::CreateFileW(L"NUL", input ? GENERIC_READ : GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
    if (null == INVALID_HANDLE_VALUE) return false;
    handle = Own(null);
    return true;
}

// Each entry ends in a null and one more null ends the block: "A=1" and "B=2" give A=1, null, B=2,
// null, null. An empty list gives two nulls, an empty environment rather than the launcher's.
std::vector<wchar_t> EnvironmentBlock(const std::vector<std::string>& entries) {
    std::vector<wchar_t> block;
    for (const auto& entry : entries) {
        std::wstring wide = WideOf(entry);
        block.insert(block.end(), wide.begin(), wide.end());
        block.push_back(L'\0');
    }
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// An attribute list that lets the child inherit these handles and no other inheritable one the
// launcher holds (another thread's pipe, say).
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
    ~InheritedHandles() {
        if (list_) ::DeleteProcThreadAttributeList(list_);
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    // The first call only asks for the size and is expected to fail. The list then refers to
    // handles_ by address, so this object must stay alive and unchanged until CreateProcessW has
    // returned.
    bool Build() {
        if (handles_.empty()) return true;
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            // The destructor must not delete a list that was never initialized.
            list_ = nullptr;
            return false;
        }
        return ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                           handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST List() const { return list_; }
    bool Any() const { return !handles_.empty(); }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The test hook sees the program path before the process is created; a nonzero result is the error
// Start fails with, zero lets it go on.
std::function<DWORD(const std::wstring&)>& StartRefusal() {
    static std::function<DWORD(const std::wstring&)> refusal;
    return refusal;
}

}  // namespace

void win32::SetProcessStartRefusalForTests(std::function<DWORD(const std::wstring& program)> refusal) {
    StartRefusal() = std::move(refusal);
}

// A child still held is killed with its object; Detach is the way to let it outlive it.
ChildProcess::~ChildProcess() {
    Kill();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      pidFd_(std::move(other.pidFd_)),
      output_(std::move(other.output_)),
      deadline_(other.deadline_),
      timedOut_(other.timedOut_) {
    // Without this the moved-from object would still count as holding the child, and its
    // destructor would try to kill it.
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended before its handle is overwritten.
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

// Ends any child held before. The members for the new one are set only after it has been resumed,
// so a failed start leaves the object without a child.
bool ChildProcess::Start(const ProcessStart& start) {
    Kill();
    timedOut_ = false;
    // The arguments include the program's own name as the first, so they cannot be empty. A held
    // image, when given, takes precedence over the program path.
    if (start.arguments.empty() || (start.image < 0 && start.program.empty()))
        return Failed(ERROR_INVALID_PARAMETER);

    // A held file is started by the name it has now; the start is checked below to have reached it.
    std::wstring program;
    if (start.image >= 0) {
        if (!win32::PathOfHandle(ToHandle(start.image), program)) return false;
    } else {
        program = WideOf(start.program);
    }
    std::vector<std::wstring> arguments;
    for (const auto& argument : start.arguments) arguments.push_back(WideOf(argument));
    std::wstring commandLine = win32::JoinCommandLine(arguments);

    // One pipe serves both outputs, so text from the two streams arrives mixed in the order
    // written.
    const bool piped = start.output == ChildStream::Pipe || start.error == ChildStream::Pipe;
    UniqueFd readEnd, writeEnd;
    if (piped && !CreateOutputPipe(readEnd, writeEnd)) return false;
    UniqueFd input, output, error;
    // The pipe carries output only, so input asked for as a pipe reads from NUL instead.
    if (!ChildStreamHandle(start.input == ChildStream::Pipe ? ChildStream::Null : start.input,
                           STD_INPUT_HANDLE, writeEnd, input) ||
        !ChildStreamHandle(start.output, STD_OUTPUT_HANDLE, writeEnd, output) ||
        !ChildStreamHandle(start.error, STD_ERROR_HANDLE, writeEnd, error))
        return false;
    auto streamHandle = [&writeEnd](ChildStream stream, const UniqueFd& own) -> HANDLE {
        if (own) return ToHandle(own.Get());
        return stream == ChildStream::Pipe && writeEnd ? ToHandle(writeEnd.Get()) : nullptr;
    };
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input ? ToHandle(input.Get()) : nullptr;
    startup.StartupInfo.hStdOutput = streamHandle(start.output, output);
    startup.StartupInfo.hStdError = streamHandle(start.error, error);
    // Missing streams are skipped and each handle is listed once: with both outputs piped they are
    // the same handle, so three streams give two entries.
    std::vector<HANDLE> inherited;
    for (HANDLE handle :
         {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput, startup.StartupInfo.hStdError}) {
        bool listed = false;
        for (HANDLE seen : inherited) listed = listed || seen == handle;
        if (handle && !listed) inherited.push_back(handle);
    }
    InheritedHandles handles(inherited);
    if (!handles.Build()) return false;
    startup.lpAttributeList = handles.List();

    std::vector<wchar_t> environment;
    if (start.environment) environment = EnvironmentBlock(*start.environment);
    std::wstring folder = WideOf(start.workingFolder);
    // Suspended, so that the image can be checked before the program's first instruction.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    // Windows reads the attribute list only when this flag is set.
    if (handles.Any()) flags |= EXTENDED_STARTUPINFO_PRESENT;
    // The tray's own process group and no console: the launcher's Ctrl-C and console never reach it.
    if (start.newSession) flags |= CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
    // Windows ignores this flag beside DETACHED_PROCESS, so with newSession it changes nothing.
    if (start.noConsoleWindow) flags |= CREATE_NO_WINDOW;
    if (StartRefusal()) {
        if (DWORD refused = StartRefusal()(program)) return Failed(refused);
    }
    PROCESS_INFORMATION started{};
    // The command line is passed as a writable buffer because CreateProcessW may modify it. A
    // handle list needs inheritance switched on; with no handles it stays off and nothing is
    // inherited.
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, handles.Any(), flags,
                          start.environment ? environment.data() : nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &started))
        return false;
    UniqueFd process = Own(started.hProcess);
    UniqueFd thread = Own(started.hThread);
    if (start.image >= 0 && !win32::RunsImage(started.hProcess, ToHandle(start.image))) {
        // Something else was reached by that name: it never runs a single instruction.
        ::TerminateProcess(started.hProcess, kKilledExitCode);
        ::WaitForSingleObject(started.hProcess, INFINITE);
        return Failed(ERROR_ACCESS_DENIED);
    }
    // A child that could not be resumed would stay suspended for good, so it is ended here.
    if (::ResumeThread(started.hThread) == static_cast<DWORD>(-1)) {
        win32::LastErrorKeeper keep;
        ::TerminateProcess(started.hProcess, kKilledExitCode);
        ::WaitForSingleObject(started.hProcess, INFINITE);
        return false;
    }
    pid_ = static_cast<int>(started.dwProcessId);
    pidFd_ = std::move(process);
    // Empty when no stream was piped; ReadOutput then fails with ERROR_INVALID_HANDLE.
    output_ = std::move(readEnd);
    // Zero means no deadline. The time counts from here: 5000 ms at clock 20000 gives 25000.
    deadline_ = start.deadlineMs ? NowMs() + start.deadlineMs : 0;
    SetLastError(kErrSuccess);
    return true;
}

// Gives -1 for no deadline, 0 once it has passed, otherwise the milliseconds left: deadline 25000
// at clock 24400 gives 600. The cap keeps a far deadline from turning negative as an int.
int ChildProcess::Remaining() const {
    if (deadline_ == 0) return -1;
    int64_t left = deadline_ - NowMs();
    if (left <= 0) return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// The time-out is set as the last error after the kill, and false is returned so that callers can
// pass the result straight on.
bool ChildProcess::Expire() {
    timedOut_ = true;
    Kill();
    SetLastError(kErrTimeout);
    return false;
}

// Reads until every holder of the writing end has closed it, keeping at most maxBytes. The rest is
// read and dropped, so the child does not block on a full pipe. The child itself is still held
// afterwards.
bool ChildProcess::ReadOutput(std::string& output, size_t maxBytes) {
    output.clear();
    if (!output_) return Failed(ERROR_INVALID_HANDLE);
    HANDLE pipe = ToHandle(output_.Get());
    // One manual-reset event serves all the reads, since ReadFile clears it as each one starts.
    UniqueFd event = Own(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return false;
    char buffer[4096];
    for (;;) {
        // Worked out anew for each read, so the deadline bounds the whole output and not each
        // piece.
        int left = Remaining();
        if (left == 0) return Expire();
        OVERLAPPED overlapped{};
        overlapped.hEvent = ToHandle(event.Get());
        DWORD got = 0;
        if (!::ReadFile(pipe, buffer, sizeof buffer, &got, &overlapped)) {
            DWORD error = ::GetLastError();
            // A broken pipe is the normal end of the output, whether met here or while a read is
            // pending.
            if (error == ERROR_BROKEN_PIPE) break;
            if (error != ERROR_IO_PENDING) return Failed(error);
            DWORD waited =
                ::WaitForSingleObject(overlapped.hEvent, left < 0 ? INFINITE : static_cast<DWORD>(left));
            if (waited != WAIT_OBJECT_0) {
                // The read must be over before its buffer goes away.
                ::CancelIoEx(pipe, &overlapped);
                ::GetOverlappedResult(pipe, &overlapped, &got, TRUE);
                if (waited == WAIT_TIMEOUT) return Expire();
                return Failed(ERROR_INVALID_HANDLE);
            }
            if (!::GetOverlappedResult(pipe, &overlapped, &got, FALSE)) {
                error = ::GetLastError();
                if (error == ERROR_BROKEN_PIPE) break;
                return Failed(error);
            }
        }
        // The output never exceeds maxBytes, so this cannot wrap. With 5000 allowed and full reads
        // of 4096, the first adds 4096, the second 904, later ones nothing.
        size_t room = maxBytes - output.size();
        output.append(buffer, got < room ? got : room);
    }
    output_.Reset();
    SetLastError(kErrSuccess);
    return true;
}

bool ChildProcess::Wait(int& exitCode) {
    bool ended = false;
    return Await(true, ended, exitCode);
}

// Success with ended false means the child is still running; exitCode is then left as it was.
bool ChildProcess::Poll(bool& ended, int& exitCode) {
    return Await(false, ended, exitCode);
}

// The deadline is tested before the process, so even a poll can kill the child. Once the end is
// reported the child is forgotten, and a further call fails with ERROR_INVALID_HANDLE.
bool ChildProcess::Await(bool block, bool& ended, int& exitCode) {
    ended = false;
    if (pid_ <= 0) return Failed(ERROR_INVALID_HANDLE);
    int left = Remaining();
    if (left == 0) return Expire();
    DWORD timeout = !block ? 0 : left < 0 ? INFINITE : static_cast<DWORD>(left);
    DWORD waited = ::WaitForSingleObject(ToHandle(pidFd_.Get()), timeout);
    if (waited == WAIT_TIMEOUT) {
        if (block) return Expire();
        SetLastError(kErrSuccess);
        return true;  // still running
    }
    if (waited != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    if (!::GetExitCodeProcess(ToHandle(pidFd_.Get()), &code)) return false;
    Forget();
    ended = true;
    // The whole 32-bit code (an NTSTATUS of a crash included), as the caller reads it back unsigned.
    exitCode = static_cast<int>(code);
    SetLastError(kErrSuccess);
    return true;
}

// Closes the handles without ending the process.
void ChildProcess::Forget() {
    pid_ = -1;
    pidFd_.Reset();
    output_.Reset();
}

// Waits until the process is really gone. With no child held it only closes the output, so
// repeated calls do no harm.
void ChildProcess::Kill() {
    if (pid_ > 0) {
        // Through the process handle: never a later process that took over the id.
        win32::LastErrorKeeper keep;
        ::TerminateProcess(ToHandle(pidFd_.Get()), kKilledExitCode);  // already ended is as good
        ::WaitForSingleObject(ToHandle(pidFd_.Get()), INFINITE);
        Forget();
    }
    output_.Reset();
}

// The id is read before it is cleared. Afterwards neither the destructor nor the deadline touches
// the process, and its output can no longer be read here.
uint32_t ChildProcess::Detach() {
    uint32_t id = Id();
    pid_ = -1;
    pidFd_.Reset();
    output_.Reset();
    return id;
}

}  // namespace platform
