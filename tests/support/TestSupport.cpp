/*
 * Helpers that keep a test's files, environment variables, logs and waits apart from the machine
 * and from other tests. TempDir gives ScopedSystemRoot and LogCapture a folder that vanishes with
 * them. ScopedSystemRoot and SleepRecorder change state of the whole process and put the former
 * state back when destroyed, so nested ones must end in reverse order. RunAsNobody() goes further
 * and runs its body in a child process, from which only an exit code returns.
 */
#include "support/TestSupport.h"

#ifdef _WIN32
#include <cstdio>
#include <random>
#else
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace skvtest {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement, so the content can be read back
    // right after the call.
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line break adds no empty line: "a\nb\n" gives two lines, and an empty text gives
    // none.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value);
#else
    ::setenv(name, value, 1);
#endif
}

void UnsetEnv(const char* name) {
#ifdef _WIN32
    // An empty value removes the variable.
    ::_putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
}

#ifndef _WIN32
// Returns the body's exit code, 126 when the privileges could not be dropped, and -1 when fork or
// wait failed or a signal ended the child. An exit code keeps eight bits, so a body returning 256
// would read as 0. When not run as root, the body keeps the current user.
int RunAsNobody(const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child < 0) return -1;
    // The child leaves through _exit, so it runs no exit handlers or static destructors copied
    // from the test process, which could remove folders the parent still uses.
    if (child == 0) {
        // Groups go first and the user last: once the user is changed, the right to change groups
        // is gone. Setting the real, effective and saved ids together leaves no way back to root.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
             ::setresuid(kNobody, kNobody, kNobody) != 0))
            ::_exit(126);
        ::_exit(body());
    }
    int status = 0;
    // A signal can interrupt the wait, which is then simply repeated.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

TempDir::TempDir() {
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "skvtest-%08x", static_cast<unsigned>(random()));
        std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
        std::error_code error;
        // False also when the name is already taken, so a folder of another process is never
        // adopted; the loop tries the next name.
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
    }
    std::abort();
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "skvtest-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, which is why pattern must be a writable
    // string.
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
#endif
}

TempDir::~TempDir() {
    // Errors are collected and dropped because a destructor must not throw. Each entry gets its
    // permissions before the iterator moves on, so a closed folder is opened up before the walk
    // enters it.
    std::error_code ignored;
    // Read-only folders left by a test must not keep their contents alive.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

namespace {
// The result tells an unset variable from one set to an empty value, since value is empty in both
// cases.
bool Save(const char* name, std::string& value) {
    const char* current = std::getenv(name);
    if (current) value = current;
    return current != nullptr;
}
void Restore(const char* name, bool had, const std::string& value) {
    if (had)
        SetEnv(name, value.c_str());
    else
        UnsetEnv(name);
}
}  // namespace

ScopedSystemRoot::ScopedSystemRoot() {
    hadRoot_ = Save("SKYVANE_SYSTEM_ROOT", oldRoot_);
    hadRuntime_ = Save("XDG_RUNTIME_DIR", oldRuntime_);
    std::filesystem::create_directories(dir_.path() / "run");
    SetEnv("SKYVANE_SYSTEM_ROOT", dir_.str().c_str());
    SetEnv("XDG_RUNTIME_DIR", (dir_.path() / "run").string().c_str());
}

ScopedSystemRoot::~ScopedSystemRoot() {
    Restore("SKYVANE_SYSTEM_ROOT", hadRoot_, oldRoot_);
    Restore("XDG_RUNTIME_DIR", hadRuntime_, oldRuntime_);
}

LogCapture::LogCapture(uint32_t flags, uint32_t bannerMask) : path_((dir_.path() / "test.log").string()) {
    logger_ = std::make_unique<Logger>(Logger::Silent{});
    logger_->Init(bannerMask, flags, path_.c_str());
}

LogCapture::~LogCapture() = default;

std::string LogCapture::Text() const {
    return ReadFile(path_);
}
std::vector<std::string> LogCapture::Lines() const {
    return SplitLines(Text());
}

std::string LogCapture::Message(const std::string& line) {
    // The message starts after the second "] " and ends before the last "[", so it may contain "["
    // itself: "[a] [b] text[c]" gives "text". With fewer than two "] " the result is empty.
    size_t start = line.find("] ", line.find("] ") + 2);
    size_t end = line.rfind('[');
    if (start == std::string::npos || end == std::string::npos || end < start + 2) return {};
    return line.substr(start + 2, end - start - 2);
}

size_t LogCapture::Count(const std::string& message) const {
    size_t n = 0;
    // The comparison adds 1 or 0, and only a whole message counts. The log is read afresh on each
    // call.
    for (const auto& line : Lines()) n += Message(line) == message;
    return n;
}

SleepRecorder::SleepRecorder() {
    // The hook holds a pointer to this object, so it must be taken out again before the object
    // goes, as the destructor does.
    previous_ = platform::SetSleepHook([this](uint32_t ms) { waits.push_back(ms); });
}
SleepRecorder::~SleepRecorder() {
    platform::SetSleepHook(previous_);
}

}  // namespace skvtest
