/*
 * Turns log calls into finished lines and sends them to the log file, the debugger or event
 * tracing. WriteArgs assembles prefix, message and source suffix on the stack; while a tracing
 * session is enabled, SendEvent takes the bare message instead. GetLogger reads one global
 * pointer, which Init sets to the logger being configured and which falls back to a silent logger
 * when empty. The line counter and the file lock are shared by all Logger objects.
 */
#include "common/Logger.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/LauncherTypes.h"
#include "common/Lock.h"
#include "platform/LogFile.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

// What GetLogger hands out; it does not own the object. g_configured does, and ShutdownLogger
// deletes through it.
std::atomic<Logger*> g_current{nullptr};
Logger* g_configured = nullptr;
std::atomic<uint16_t> g_lineCounter{0};

CCriticalSectionLock& FileLock() {
    // Never destroyed: log calls from other static destructors must still find it.
    static CCriticalSectionLock* lock = new CCriticalSectionLock;
    return *lock;
}

// The event record of one log line, laid out as the tracing system expects it.
struct EventRecord {
    uint16_t size;
    uint8_t reserved0[2];
    uint8_t type;
    uint8_t reserved1[19];
    uint8_t classGuid[16];
    uint8_t reserved2[4];
    uint32_t headerFlags;
    uint32_t textLength;
    char text[4096];
    uint8_t reserved3[4];
};
// The offsets hold without padding: 2 + 2 + 1 + 19 = 24 for classGuid, then 40, 44, 48 and 52 for
// text, 4152 bytes in all. A changed field must keep these sums.
static_assert(sizeof(EventRecord) == LOG_EVENT_RECORD_SIZE);
static_assert(offsetof(EventRecord, type) == 4);
static_assert(offsetof(EventRecord, classGuid) == 24);
static_assert(offsetof(EventRecord, headerFlags) == 44);
static_assert(offsetof(EventRecord, textLength) == 48);
static_assert(offsetof(EventRecord, text) == 52);

// {D3DD533F-9B62-4E78-8747-AAC84E75F5D0} in its in-memory (little-endian fields) form.
constexpr uint8_t kEventClassGuid[16] = {0x3F, 0x53, 0xDD, 0xD3, 0x62, 0x9B, 0x78, 0x4E,
                                         0x87, 0x47, 0xAA, 0xC8, 0x4E, 0x75, 0xF5, 0xD0};

void CopyTruncated(char (&dest)[LOG_PATH_MAX + 1], const char* src) {
    std::strncpy(dest, src, LOG_PATH_MAX);
    // strncpy writes no terminator when src fills the whole length.
    dest[LOG_PATH_MAX] = '\0';
}

void AppendTruncated(char (&dest)[LOG_PATH_MAX + 1], const char* src) {
    size_t used = std::strlen(dest);
    // strncat adds its terminator after the copied characters, which is the one extra byte of
    // dest.
    if (used < LOG_PATH_MAX) std::strncat(dest, src, LOG_PATH_MAX - used);
}

}  // namespace

// Skips Init, so it neither removes a log file nor makes itself current; GetLogger does the
// latter.
Logger::Logger(Silent) {}

Logger::Logger() {
    char path[LOG_PATH_MAX + 1];
    BuildLogPath(platform::GetModuleFileName().c_str(), path);
    Init(LOG_CAT_LAUNCHER, ReadConfiguredFlags(), path);
}

Logger::~Logger() {
    Logger* self = this;
    // Clears the pointer only if it still names this object, so a logger that took over stays
    // current.
    g_current.compare_exchange_strong(self, nullptr);
    // TraceControl receives this object as its context and must not be called once it is gone.
    if (registration_ != 0) platform::GetEventTracing().Unregister(registration_);
}

uint32_t Logger::ReadConfiguredFlags() {
    platform::RegValue value;
    if (platform::RegQueryValue(SKYVANE_REGISTRY_KEY, u"DebugLevel", value) &&
        value.type == platform::RegType::Dword && value.data.size() >= 4) {
        // Lowest byte first: the bytes 04 01 00 00 give 0x104. A usable value replaces the default
        // flags entirely.
        return uint32_t(value.data[0]) | uint32_t(value.data[1]) << 8 | uint32_t(value.data[2]) << 16 |
               uint32_t(value.data[3]) << 24;
    }
    return LOG_DEFAULT_FLAGS;
}

void Logger::BuildLogPath(const char* modulePath, char (&path)[LOG_PATH_MAX + 1]) {
    CopyTruncated(path, modulePath);
    // With "/" as separator, "/opt/app/bin/run" becomes "/opt/app/bin/../SKVLauncher.log", so the
    // log lies one directory above the module.
    if (char* cut = std::strrchr(path, platform::kPathSeparatorNarrow)) *cut = '\0';
    AppendTruncated(path, "/");
    AppendTruncated(path, "../SKVLauncher.log");
}

void Logger::Init(uint32_t bannerMask, uint32_t flags, const char* path) {
    g_current.store(this);
    flags_ = flags;
    // An empty path turns file output off in WriteArgs, whatever the flags say.
    path_[0] = '\0';
    if (path && *path) {
        CopyTruncated(path_, path);
        // A log left from an earlier run that cannot be removed is appended to.
        (void)platform::RemoveLogFile(path_);
    }
    if (flags_ & LOG_TO_EVENT_TRACING) {
        platform::TraceHandle handle = 0;
        if (platform::GetEventTracing().Register(&Logger::TraceControl, this, handle) == 0)
            registration_ = handle;
    }
    if (flags_ & bannerMask) {
        Write(u"", 0, flags_, "===== [%s.%s.%s][%s] LOG START =====", "1.62", "1", "1133", path_);
    }
}

uint32_t Logger::TraceControl(uint32_t requestCode, void* context, void* buffer) {
    auto* self = static_cast<Logger*>(context);
    if (requestCode == 4) {
        // The handle is stored before the flag, so a thread that sees tracing enabled also finds
        // the handle.
        self->traceLogger_.store(platform::GetEventTracing().LoggerHandleFromBuffer(buffer));
        self->traceEnabled_.store(true);
    } else if (requestCode == 5) {
        self->traceEnabled_.store(false);
    }
    return 0;
}

char Logger::LevelMark(uint32_t flags) {
    static constexpr char kMarks[12] = {'!', '*', 'W', '-', 'I', 'O', '.', '1', '2', '3', '4', '5'};
    uint32_t level = flags & LOG_LEVEL_MASK;
    // Exactly one level bit must be set: 0x4 has index 2 and gives 'W', while 0x6 gives a blank.
    // The zero test also guards __builtin_ctz, which is undefined for 0.
    if (level == 0 || (level & (level - 1)) != 0) return ' ';
    return kMarks[__builtin_ctz(level)];
}

uint16_t Logger::LineCounter() {
    return g_lineCounter.load();
}
void Logger::SetLineCounter(uint16_t value) {
    g_lineCounter.store(value);
}

void Logger::SendEvent(uint32_t flags, const char* format, const logfmt::Arg* args, size_t count) {
    char text[4095];
    int length = logfmt::FormatArgs(text, 4095, format, args, count);
    // A message that is too long is dropped here, not cut, so text and terminator fit in the
    // record.
    if (length < 0 || length >= 4093) return;
    EventRecord record{};
    record.size = static_cast<uint16_t>(LOG_EVENT_RECORD_SIZE);
    record.type = static_cast<uint8_t>(flags & 0xFF);
    std::memcpy(record.classGuid, kEventClassGuid, sizeof kEventClassGuid);
    record.headerFlags = 0x00020000;
    record.textLength = static_cast<uint32_t>(length);
    std::memcpy(record.text, text, length + 1);
    platform::GetEventTracing().TraceEvent(traceLogger_.load(), &record, sizeof record);
}

void Logger::WriteArgs(const char16_t* sourceFile, int line, uint32_t flags, const char* format,
                       const logfmt::Arg* args, size_t count) {
    // An enabled session replaces the other outputs: the line reaches neither file nor debugger
    // and takes no sequence number.
    if ((flags_ & LOG_TO_EVENT_TRACING) && traceEnabled_.load()) {
        SendEvent(flags, format, args, count);
        return;
    }

    char buffer[LOG_LINE_BUFFER];
    platform::SystemTime now = platform::GetLocalTime();
    // The 16-bit counter wraps after 65535, so the printed sequence then jumps from 535 to 000.
    unsigned sequence = g_lineCounter.fetch_add(1) % 1000;
    int prefix =
        logfmt::Format(buffer, sizeof buffer, "[%04x:%04x] %02d/%02d %02d:%02d:%02d:%03d-%03d [%c] ",
                       platform::GetCurrentProcessId(), platform::GetCurrentThreadId(), now.month, now.day,
                       now.hour, now.minute, now.second, now.milliseconds, sequence, LevelMark(flags));
    if (prefix < 0) return;

    // The suffix always survives: the message gives way when the line would not fit.
    char suffix[512];
    int suffixLength = logfmt::Format(suffix, sizeof suffix, "[%S(%d)]\n", sourceFile, line);
    if (suffixLength < 0) return;
    if (static_cast<size_t>(suffixLength) >= sizeof suffix) {
        suffixLength = sizeof suffix - 1;
        // A cut suffix has lost its newline, so its last character is overwritten with one.
        suffix[suffixLength - 1] = '\n';
    }

    // The subtraction is unsigned: LOG_LINE_BUFFER must stay larger than the longest prefix and
    // suffix together.
    size_t room = LOG_LINE_BUFFER - 1 - prefix - suffixLength;  // keeps the terminator's byte
    int message = logfmt::FormatArgs(buffer + prefix, room + 1, format, args, count);
    // A bad format still leaves a line with time and source position, only without its message.
    if (message < 0) message = 0;
    size_t messageLength = static_cast<size_t>(message) < room ? message : room;
    // Overwrites the message's terminator; from here on the line is delimited by length alone.
    std::memcpy(buffer + prefix + messageLength, suffix, suffixLength);
    size_t length = prefix + messageLength + suffixLength;

    if ((flags_ & LOG_TO_FILE) && path_[0]) {
        CCriticalSectionLock& lock = FileLock();
        // Held for the whole append, so that lines from different threads do not mix.
        lock.Lock();
        // A line the file refuses is lost: the log has nowhere to report its own failure.
        (void)platform::AppendToLogFile(path_, buffer, length);
        lock.Unlock();
    }
    if (flags_ & LOG_TO_DEBUGGER) {
        platform::WriteDebugOutput(buffer, length);
    }
}

Logger* GetLogger() {
    Logger* current = g_current.load();
    if (current) return current;
    // Never destroyed, so late log calls during shutdown stay safe.
    static Logger* silent = new Logger(Logger::Silent{});
    Logger* expected = nullptr;
    // If another logger was installed meanwhile, the exchange fails and that one is returned.
    g_current.compare_exchange_strong(expected, silent);
    return g_current.load();
}

Logger* CreateConfiguredLogger() {
    static std::once_flag once;
    // Runs once per process: after ShutdownLogger this returns null instead of creating another
    // logger.
    std::call_once(once, [] { g_configured = new Logger(); });
    return g_configured;
}

void ShutdownLogger() {
    // Cleared before the deletion, so that new GetLogger calls fall back to the silent logger.
    // Pointers obtained earlier must no longer be used.
    g_current.store(nullptr);
    delete g_configured;
    g_configured = nullptr;
}
