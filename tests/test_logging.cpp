/*
 * Checks the launcher's log from the formatting of one message to the line that reaches the file,
 * standard error or event tracing. Many tests create a LogCapture with chosen flags, write through
 * the LOG macros and read the lines back; others call the formatter, the settings reader or
 * Logger.Init directly. The current logger, the line counter and the installed event tracing are
 * shared by the whole process, so tests set the counter before relying on it and put the previous
 * tracing back. A logger must be configured before a line is written, and a fake tracing must be
 * installed before the capture that is to register with it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/LauncherTypes.h"
#include "common/Logger.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

using skvtest::LogCapture;

namespace {

// The layout of a whole line: two hex numbers, date, time with milliseconds, a three-digit
// sequence number, a one-character level mark, the message, then source and line number in
// brackets. The source may be empty, as in the banner's [(0)].
const std::regex kLineLayout(
    R"(^\[[0-9a-f]{4,}:[0-9a-f]{4,}\] \d\d/\d\d \d\d:\d\d:\d\d:\d\d\d-\d\d\d \[.\] .*\[.*\(-?\d+\)\]$)");

// Format returns the length the full text needs, without the terminator, even when the buffer is
// too small. It returns -1 when an argument is missing or does not fit its specifier.
TEST(LogFormat, FormatsTypedArguments) {
    // Each case passes arguments of different types, so the call itself is stored. The lambdas
    // capture nothing and therefore convert to plain function pointers.
    struct Case {
        std::string expected;
        int (*format)(char*, size_t);
    };
    // %lu is 32 bits wide whatever the platform's long is, so -1 gives 4294967295. %S takes UTF-16
    // and writes UTF-8, which turns the one unit U+00E4 into the two bytes C3 A4.
    const Case cases[] = {
        {"a 42 b", [](char* b, size_t n) { return logfmt::Format(b, n, "a %lu b", uint32_t{42}); }},
        {"wide: K\xC3\xA4se",
         [](char* b, size_t n) { return logfmt::Format(b, n, "wide: %S", u"K\u00e4se"); }},
        {"[0012:00ab]", [](char* b, size_t n) { return logfmt::Format(b, n, "[%04x:%04x]", 0x12, 0xab); }},
        {"1.500000 100%", [](char* b, size_t n) { return logfmt::Format(b, n, "%f 100%%", 1.5); }},
        {"4294967295", [](char* b, size_t n) { return logfmt::Format(b, n, "%lu", -1); }},
        {"-7 x", [](char* b, size_t n) { return logfmt::Format(b, n, "%d %c", -7, 'x'); }},
        {"(null)|ab",
         [](char* b, size_t n) {
             // A null pointer for %s prints a placeholder and does not stop the arguments after
             // it.
             return logfmt::Format(b, n, "%s|%S", static_cast<const char*>(nullptr), std::u16string(u"ab"));
         }},
    };
    for (const auto& c : cases) {
        char buffer[64];
        EXPECT_EQ(c.format(buffer, sizeof buffer), static_cast<int>(c.expected.size()));
        EXPECT_EQ(std::string(buffer), c.expected);
    }
    char buffer[8];
    EXPECT_EQ(logfmt::Format(buffer, sizeof buffer, "%lu %lu", 1u), -1) << "missing argument";
    // The argument's type is checked, so 5 is refused and not read as an address.
    EXPECT_EQ(logfmt::Format(buffer, sizeof buffer, "%S", 5), -1) << "number for text";
    // Ten characters are needed and the buffer holds eight: seven are kept plus the terminator,
    // yet the result is 10. A caller detects truncation by comparing the result with the buffer
    // size.
    EXPECT_EQ(logfmt::Format(buffer, sizeof buffer, "0123456789"), 10);
    EXPECT_STREQ(buffer, "0123456") << "truncated and terminated";
}

TEST(LogFormat, WideTextConvertedInSlicesKeepsSurrogatePairsWhole) {
    // Wide text is converted 120 units at a time; a pair that straddles a cut stays one character.
    for (size_t before : {118u, 119u, 120u, 239u}) {
        // The emoji takes the units at before and before + 1, and the first cut lies between units
        // 119 and 120. With 118 the pair ends at the cut, with 119 it straddles it, with 120 it
        // starts after it, and 239 straddles the second cut at 240.
        std::u16string text(before, u'a');
        text += u"\U0001F600z";
        char buffer[512];
        int length = logfmt::Format(buffer, sizeof buffer, "%S", text);
        ASSERT_GT(length, 0) << before;
        // The four bytes F0 9F 98 80 are the whole character; halves converted separately could
        // not produce them. The z after it shows that conversion resumes at the right unit.
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)),
                  std::string(before, 'a') + "\xF0\x9F\x98\x80z")
            << before;
    }
}

TEST(LogSetting, ReadsDebugLevelOnlyAsDword) {
    struct Case {
        const char* hive;  // null: no hive file at all
        uint32_t expected;
    };
    const std::string header =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZorvikLabs\\Skyvane]\r\n";
    // A missing file, a missing value, a text value and a malformed number all give the defaults.
    // Zero is a valid setting, not a missing one, and the value's name is matched without regard
    // to case.
    const Case cases[] = {
        {nullptr, LOG_DEFAULT_FLAGS},
        {"", LOG_DEFAULT_FLAGS},
        {"\"DebugLevel\"=\"0x62000FFF\"\r\n", LOG_DEFAULT_FLAGS},
        {"\"DebugLevel\"=dword:62000fff\r\n", 0x62000FFF},
        {"\"debuglevel\"=dword:00000000\r\n", 0},
        {"\"DebugLevel\"=dword:6200\r\n", LOG_DEFAULT_FLAGS},  // malformed: the hive reads as empty
    };
    for (const auto& c : cases) {
        // A new root for each case keeps the hive of one case from being read by the next.
        skvtest::ScopedSystemRoot root;
        if (c.hive) skvtest::WriteFile(root.hive(), header + c.hive);
        EXPECT_EQ(Logger::ReadConfiguredFlags(), c.expected) << (c.hive ? c.hive : "no hive");
    }
}

// The program's file name is replaced by a step to the parent folder and the log's name. The ..
// stays in the path as text and is not resolved.
TEST(LogSetting, PlacesTheFileInTheParentOfTheLaunchersFolder) {
    char path[LOG_PATH_MAX + 1];
    Logger::BuildLogPath("/opt/skyvane/bin/SKVLauncher", path);
    EXPECT_STREQ(path, "/opt/skyvane/bin/../SKVLauncher.log");

    // The folder with its slashes takes 1 + 245 + 1 = 247 characters. Adding ../SKVLauncher.log
    // would make 265, so the result is cut at 259, which is LOG_PATH_MAX, and ends after
    // ../SKVLaunch.
    std::string deep = "/" + std::string(245, 'd') + "/SKVLauncher";
    Logger::BuildLogPath(deep.c_str(), path);
    EXPECT_EQ(std::string(path), "/" + std::string(245, 'd') + "/../SKVLaunch") << "the appends truncate";
    EXPECT_EQ(std::strlen(path), LOG_PATH_MAX);
}

TEST(Logger, DefaultSettingWritesErrorsAndNoticesAfterABlankMarkedBanner) {
    LogCapture log(LOG_DEFAULT_FLAGS, LOG_CAT_LAUNCHER);
    LOG(LOG_ERROR, "an error %d", 1);
    LOG(LOG_NOTICE, "a notice");
    LOG(LOG_WARNING, "a warning");
    LOG(LOG_INFO, "an info");
    auto lines = log.Lines();
    // The banner, the error and the notice. The warning and the info are filtered out by the
    // default flags.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(LogCapture::Message(lines[0]), "===== [1.62.1.1133][" + log.path() + "] LOG START =====");
    // The banner carries a blank where other lines have their level mark, and no source file.
    EXPECT_NE(lines[0].find(" [ ] "), std::string::npos);
    EXPECT_NE(lines[0].find("[(0)]"), std::string::npos);
    EXPECT_NE(lines[1].find(" [*] an error 1[tests/test_logging.cpp("), std::string::npos);
    EXPECT_NE(lines[2].find(" [-] a notice["), std::string::npos);
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLineLayout)) << line;
}

TEST(Logger, InitRecreatesTheFile) {
    skvtest::TempDir dir;
    std::string path = (dir.path() / "old.log").string();
    skvtest::WriteFile(path, "previous run\n");
    Logger logger(Logger::Silent{});
    logger.Init(LOG_CAT_LAUNCHER, LOG_DEFAULT_FLAGS, path.c_str());
    auto lines = skvtest::SplitLines(skvtest::ReadFile(path));
    // One line, the new banner: the text of the previous run is gone.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("LOG START"), std::string::npos);
}

// These flags differ from those of the next test by 0x60000000, and the two results show that
// these bits select the outputs: here a line reaches both the file and standard error, which
// stands in for the debugger. The common category is not among the flags, so its line reaches
// neither.
TEST(Logger, CategoriesAndDebuggerOutput) {
    LogCapture log(0x62000FFF);
    testing::internal::CaptureStderr();
    LOG(LOG_DEBUG5, "launcher debug");
    LOG_CAT(LOG_NOTICE | LOG_CAT_COMMON, "common notice");
    std::string debugger = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.Has("launcher debug"));
    EXPECT_FALSE(log.Has("common notice"));
    EXPECT_NE(debugger.find(" [5] launcher debug["), std::string::npos);
    EXPECT_EQ(debugger.find("common notice"), std::string::npos);
}

TEST(Logger, WithoutOutputBitsLinesAreCountedButWrittenNowhere) {
    LogCapture log(0x02000FFF);
    // A known start makes the count visible: the one line below moves it from 7 to 8 although
    // nothing is written.
    Logger::SetLineCounter(7);
    testing::internal::CaptureStderr();
    LOG(LOG_ERROR, "nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(Logger::LineCounter(), 8);
}

// A line shows the counter modulo 1000 and then advances it: 999 prints as 999 and 1000 as 000.
// The counter itself has 16 bits, so 65535 prints as 535 and the next line starts again from 0.
TEST(Logger, SequenceNumberWrapsAfter999) {
    LogCapture log;
    Logger::SetLineCounter(999);
    LOG(LOG_ERROR, "one");
    LOG(LOG_ERROR, "two");
    Logger::SetLineCounter(65535);
    LOG(LOG_ERROR, "three");
    LOG(LOG_ERROR, "four");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("-999 ["), std::string::npos);
    EXPECT_NE(lines[1].find("-000 ["), std::string::npos);
    EXPECT_NE(lines[2].find("-535 ["), std::string::npos);
    EXPECT_NE(lines[3].find("-000 ["), std::string::npos) << "the 16-bit counter wraps to 0";
}

TEST(Logger, NothingIsWrittenBeforeTheConfiguredLoggerExists) {
    // GetLogger must return a usable object even before configuration; its flags are 0, so it
    // accepts nothing. This holds only if no earlier test leaves a configured logger behind.
    ASSERT_EQ(GetLogger()->Flags(), 0u) << "no configured logger in this test";
    LOG(LOG_CRITICAL, "too early");
    LogCapture log(LOG_DEFAULT_FLAGS, LOG_CAT_LAUNCHER);
    LOG(LOG_ERROR, "in time");
    auto lines = log.Lines();
    // The banner and the later line. The early one is dropped, not kept and written afterwards.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(LogCapture::Message(lines[1]), "in time");
}

TEST(Logger, LongMessagesKeepPrefixAndSuffixWithinTheBuffer) {
    LogCapture log;
    std::string huge(10000, 'x');
    LOG(LOG_ERROR, "%s", huge);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The message gives way, not the frame: the layout check below still finds the source and line
    // number at the end.
    EXPECT_LE(lines[0].size() + 1, LOG_LINE_BUFFER);
    EXPECT_TRUE(std::regex_match(lines[0], kLineLayout));
}

TEST(Logger, ConcurrentWritersNeverInterleave) {
    LogCapture log;
    constexpr int kThreads = 4, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread has its own letter and its own length (200, 237, 274 or 311), so a mixed
            // or cut line cannot equal any expected message.
            std::string payload(200 + t * 37, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) LOG(LOG_ERROR, "T%d %s", t, payload);
        });
    for (auto& thread : threads) thread.join();
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        std::string message = LogCapture::Message(line);
        // The length is checked first because the thread number is read from the second character.
        // That works while there are at most ten threads.
        ASSERT_GE(message.size(), 3u) << line;
        int t = message[1] - '0';
        ASSERT_EQ(message,
                  "T" + std::to_string(t) + " " + std::string(200 + t * 37, static_cast<char>('a' + t)));
    }
}

// Plays the tracing controller: accepts the registration and enables or disables the provider.
class FakeTracing : public platform::IEventTracing {
public:
    // Keeps the callback and its context, so that Control can later call the logger as a real
    // controller would.
    uint32_t Register(platform::TraceControlCallback cb, void* context,
                      platform::TraceHandle& handle) override {
        callback = cb;
        this->context = context;
        handle = 77;
        return 0;
    }
    uint32_t Unregister(platform::TraceHandle) override { return 0; }
    // The buffer is whatever Control passed to the callback, which here is the address of the
    // handle itself.
    platform::TraceHandle LoggerHandleFromBuffer(void* buffer) override {
        return *static_cast<platform::TraceHandle*>(buffer);
    }
    uint32_t TraceEvent(platform::TraceHandle logger, const void* record, size_t size) override {
        loggers.push_back(logger);
        // The bytes are copied because the record belongs to the caller and need not outlive the
        // call.
        events.emplace_back(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + size);
        return 0;
    }
    // Needs an earlier Register, since callback is null until then.
    void Control(uint32_t code, platform::TraceHandle logger) { callback(code, context, &logger); }

    platform::TraceControlCallback callback = nullptr;
    void* context = nullptr;
    std::vector<platform::TraceHandle> loggers;
    std::vector<std::vector<uint8_t>> events;
};

TEST(EventTracing, LinesGoToTracingOnlyWhileAControllerEnablesIt) {
    FakeTracing tracing;
    // The fake must be in place before the capture is created, because that is when the logger
    // registers. The inner block ends the capture while the fake still exists and is still
    // installed.
    platform::IEventTracing* previous = platform::SetEventTracing(&tracing);
    {
        LogCapture log(0xA2000FFF);
        ASSERT_NE(tracing.callback, nullptr);
        LOG(LOG_ERROR, "before");
        // Request 4 turns tracing on for the given logger handle and request 5 below turns it off.
        tracing.Control(4, 0x1234);
        LOG(LOG_WARNING, "traced %d", 5);
        std::string tooLong(4093, 'y');
        LOG(LOG_ERROR, "%s", tooLong);
        tracing.Control(99, 0);  // other requests change nothing
        LOG(LOG_ERROR, "still traced");
        tracing.Control(5, 0);
        LOG(LOG_ERROR, "after");

        // While tracing is on it replaces the file: a traced line is missing there, but the lines
        // before and after are present.
        EXPECT_TRUE(log.Has("before"));
        EXPECT_TRUE(log.Has("after"));
        EXPECT_FALSE(log.Has("traced 5"));
        // Two records remain, the warning and the line after request 99. The long line is dropped
        // whole, not cut to fit.
        ASSERT_EQ(tracing.events.size(), 2u) << "the over-long line is dropped";
        const auto& e = tracing.events[0];
        ASSERT_EQ(e.size(), 4152u);
        // The record's own size, low byte first: 0x38 + 0x10 * 256 = 56 + 4096 = 4152. The record
        // has this full size even for a short text.
        EXPECT_EQ(e[0] | e[1] << 8, 4152);
        EXPECT_EQ(e[4], LOG_WARNING);
        const uint8_t guid[16] = {0x3F, 0x53, 0xDD, 0xD3, 0x62, 0x9B, 0x78, 0x4E,
                                  0x87, 0x47, 0xAA, 0xC8, 0x4E, 0x75, 0xF5, 0xD0};
        EXPECT_EQ(std::memcmp(e.data() + 24, guid, 16), 0);
        EXPECT_EQ(e[44] | e[45] << 8 | e[46] << 16 | e[47] << 24, 0x00020000);
        // The text's length without its terminator, 8 for "traced 5"; the text itself starts four
        // bytes later at offset 52.
        EXPECT_EQ(e[48], 8);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data() + 52)), "traced 5");
        EXPECT_EQ(tracing.loggers[0], 0x1234u);
    }
    platform::SetEventTracing(previous);
}

// The same flags as above, but nobody enables tracing. Asking for tracing in the flags must not
// cost the lines their place in the file.
TEST(EventTracing, WithoutAControllerLinesGoToTheFile) {
    LogCapture log(0xA2000FFF);
    LOG(LOG_ERROR, "no controller here");
    EXPECT_TRUE(log.Has("no controller here"));
}

}  // namespace

namespace {

// A line the logger does not accept (level or category) builds none of its argument texts.
TEST(Logger, AFilteredLineEvaluatesNoneOfItsArguments) {
    LogCapture log(LOG_TO_FILE | LOG_ERROR | LOG_CAT_LAUNCHER);
    int evaluations = 0;
    auto counted = [&] {
        ++evaluations;
        return std::string("text");
    };
    // The first line has the wrong level and the second the wrong category; either is enough to
    // skip the arguments. Code must therefore not rely on side effects inside a LOG call.
    LOG(LOG_TRACE, "%s", counted());
    LOG_CAT(LOG_ERROR | LOG_CAT_COMMON, "%s", counted());
    EXPECT_EQ(evaluations, 0);
    LOG(LOG_ERROR, "%s", counted());
    EXPECT_EQ(evaluations, 1);
    EXPECT_TRUE(log.Has("text"));
    EXPECT_EQ(log.Lines().size(), 1u);
}

// Text from arguments cannot end the line or start new ones; the format's own characters stay.
TEST(Logger, ControlCharactersFromArgumentsAreEscaped) {
    LogCapture log;
    LOG(LOG_ERROR, "bypass\t%s|%S", "*.corp\r\n[0001:0001] 01/01 00:00:00:000-000 [*] forged\x01",
        std::u16string(u"w\nx\x1f"));
    auto lines = log.Lines();
    // An unescaped line break would give a second, forged line. Escaping applies to %s and %S
    // alike, with short forms for \r and \n and two upper-case hex digits for the rest, while the
    // format's own tab stays.
    ASSERT_EQ(lines.size(), 1u) << log.Text();
    EXPECT_EQ(LogCapture::Message(lines[0]),
              "bypass\t*.corp\\r\\n[0001:0001] 01/01 00:00:00:000-000 [*] forged\\x01|w\\nx\\x1F");
}

// The log file is never reached through a link: a link (or a second name of another file) planted
// in its place is left alone, and so is the file it points to.
TEST(Logger, ALinkInPlaceOfTheLogIsNeverFollowed) {
    skvtest::TempDir dir;
    const std::filesystem::path path = dir.path() / "SKVLauncher.log";
    const std::filesystem::path target = dir.path() / "precious";
    skvtest::WriteFile(target, "precious\n");
    for (bool hardLink : {false, true}) {
        SCOPED_TRACE(hardLink ? "hard link" : "symbolic link");
        Logger logger(Logger::Silent{});
        logger.Init(0, LOG_TO_FILE | LOG_LEVEL_MASK | LOG_CAT_LAUNCHER, path.c_str());
        LOG(LOG_ERROR, "first line");
        // Proves that this logger really writes to the path before its file is swapped.
        ASSERT_NE(skvtest::ReadFile(path).find("first line"), std::string::npos);
        // The swap happens while the logger is in use, so the check for a link cannot be made just
        // once at Init.
        std::filesystem::remove(path);
        if (hardLink) {
            std::filesystem::create_hard_link(target, path);
        } else {
            std::filesystem::create_symlink(target, path);
        }
        // An arbitrary value that the refused write must leave in place, so that a caller can log
        // before it reads the error of a failed call.
        platform::SetLastError(1234);
        LOG(LOG_ERROR, "redirected line");
        EXPECT_EQ(platform::GetLastError(), 1234u) << "logging left the last error alone";
        EXPECT_EQ(skvtest::ReadFile(target), "precious\n");
        // Removes the planted name, not the target, so that the next round starts without a log
        // file.
        std::filesystem::remove(path);
    }
    // Planted before the run starts: the link itself is replaced by a fresh log file.
    std::filesystem::create_symlink(target, path);
    Logger logger(Logger::Silent{});
    logger.Init(0, LOG_TO_FILE | LOG_LEVEL_MASK | LOG_CAT_LAUNCHER, path.c_str());
    LOG(LOG_ERROR, "fresh");
    // The new log is a file of its own in the link's place, and the target keeps its text.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_NE(skvtest::ReadFile(path).find("fresh"), std::string::npos);
    EXPECT_EQ(skvtest::ReadFile(target), "precious\n");
}

}  // namespace
