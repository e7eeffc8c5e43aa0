/*
 * Checks Windows-style platform calls on a POSIX system: text conversion, paths, the last error,
 * sleeping, a registry kept in a text hive, and named mutexes kept as lock files. Registry tests
 * plant or write a hive under a private root, go through the platform calls, then compare values,
 * error codes and often the raw bytes on disk. Steps that change limits or users, or might hang,
 * run in a child that reports back ran, value and detail; ran is asserted first because value
 * means nothing without it. Tests needing a second user skip themselves, or that part, when
 * privileges cannot be dropped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "common/LauncherTypes.h"
#include "platform/AtomicFile.h"
#include "platform/LastError.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Sleep.h"
#include "platform/Text.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace {

using platform::RegType;
using platform::RegView;

TEST(Text, ConvertsBetweenUtf8AndUtf16) {
    // Each pair is converted in both directions. The last one is four bytes in UTF-8 but a
    // surrogate pair, two units, in UTF-16, so neither direction can work unit by unit.
    const std::pair<std::string, std::u16string> cases[] = {
        {"plain", u"plain"},
        {"K\xC3\xA4se \xE2\x82\xAC", u"K\u00e4se \u20ac"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
    };
    for (const auto& [utf8, utf16] : cases) {
        EXPECT_EQ(platform::Utf8ToUtf16(utf8), utf16);
        EXPECT_EQ(platform::Utf16ToUtf8(utf16), utf8);
    }
    // The literal is split because a hex escape takes in every hex digit after it: written in one
    // piece, the b would become part of the escape. 0xFF is no UTF-8 byte and 0xC3 starts a
    // character that never continues; each becomes one U+FFFD and the letters around them survive.
    EXPECT_EQ(platform::Utf8ToUtf16("a\xFF"
                                    "b\xC3"),
              u"a\uFFFDb\uFFFD");
    // A lone high surrogate has no UTF-8 form, so it comes out as the three bytes of U+FFFD.
    EXPECT_EQ(platform::Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");

    // The text needs 1 + 3 bytes and a terminator, 5 in all, one more than the buffer holds. The
    // euro sign is dropped whole, and the returned 1 does not count the terminator.
    char small[4];
    EXPECT_EQ(platform::Utf16ToUtf8(u"a\u20ac", small, sizeof small), 1u) << "never splits a character";
    EXPECT_STREQ(small, "a");
}

TEST(FullPath, IsLexicalAgainstTheCurrentDirectory) {
    skvtest::TempDir dir;
    // The current folder belongs to the whole process, so it is saved here and put back at the
    // end; later tests would otherwise start in a deleted folder.
    std::string saved = platform::Utf16ToUtf8(platform::GetCurrentDirectory());
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    // Expected paths are built from what the platform reports, not from dir.str(), so a temporary
    // folder reached through a link still compares equal.
    std::u16string cwd = platform::GetCurrentDirectory();
    // None of these paths has to exist, as the result comes from the text alone. "./a/../b/" loses
    // "." and "a/.." but keeps its trailing slash, and "/../.." stops at the root.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"data", cwd + u"/data"}, {u"./a/../b/", cwd + u"/b/"}, {u"/x/./y/../z", u"/x/z"},
        {u"/../..", u"/"},         {u"//x//y", u"/x/y"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(platform::GetFullPathName(in), out) << platform::Utf16ToUtf8(in);
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

TEST(ProcessPaths, ACurrentFolderThatIsNotValidUtf8HasNoWideForm) {
    skvtest::TempDir dir;
    // The byte 0xFF cannot occur in UTF-8, while a POSIX file name may hold it, so this folder can
    // be entered but not named in UTF-16.
    const std::string bad = (dir.path() / "bad\xff").string();
    ASSERT_EQ(mkdir(bad.c_str(), 0700), 0);
    std::string saved = platform::Utf16ToUtf8(platform::GetCurrentDirectory());
    std::string problem;
    // Passing here first shows that the failure further down comes from the change of folder and
    // not from some other path of the process.
    EXPECT_TRUE(platform::ProcessPathsAreRepresentable(problem)) << problem;
    ASSERT_EQ(chdir(bad.c_str()), 0);
    // Cleared so that the code read below can come only from the GetCurrentDirectory call.
    platform::SetLastError(0);
    EXPECT_EQ(platform::GetCurrentDirectory(), u"");
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidName);
    EXPECT_EQ(platform::GetFullPathName(u"Backup"), u"") << "never a folder of another name";
    EXPECT_FALSE(platform::ProcessPathsAreRepresentable(problem));
    // The message carries the folder's raw bytes, the invalid one included, so the user sees the
    // real name.
    EXPECT_EQ(problem,
              "the current folder \"" + bad + "\" is not valid UTF-8 and cannot be represented exactly");
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

TEST(LastError, MapsErrnoToWindowsNumbers) {
    EXPECT_EQ(platform::ErrorFromErrno(ENOENT), 2u);
    EXPECT_EQ(platform::ErrorFromErrno(EACCES), 5u);
    EXPECT_EQ(platform::ErrorFromErrno(EEXIST), 183u);
    platform::SetLastError(42);
    // A new thread starts at 0 although this one has just set 42. The join lets the thread finish
    // its check before the value here is read again, which must be untouched.
    std::thread([] { EXPECT_EQ(platform::GetLastError(), 0u) << "per thread"; }).join();
    EXPECT_EQ(platform::GetLastError(), 42u);
}

TEST(Sleep, GoesThroughTheSeam) {
    // The recorder has to exist before the first Sleep, since it lists the waits requested while
    // it is in place, in call order.
    skvtest::SleepRecorder recorder;
    platform::Sleep(5000);
    platform::Sleep(1);
    EXPECT_EQ(recorder.waits, (std::vector<uint32_t>{5000, 1}));
}

// googletest builds a new fixture object for each test, so each one starts with its own system
// root and no test sees a hive left by another.
class Registry : public testing::Test {
protected:
    skvtest::ScopedSystemRoot root;
};

TEST_F(Registry, StoresEveryValueTypeInBothViews) {
    const std::u16string key = u"SOFTWARE\\ZorvikLabs\\Skyvane";
    // One value for each way of building them. The empty name stands for the key's default value,
    // which a hive writes as "@".
    const std::pair<std::u16string, platform::RegValue> values[] = {
        {u"Text", platform::RegValueFromString(u"C:\\path \"quoted\" K\u00e4se")},
        {u"Expand", platform::RegValueFromString(u"%HOME%\\x", RegType::ExpandSz)},
        {u"Multi", platform::RegValueFromString(u"first", RegType::MultiSz)},
        {u"Number", platform::RegValueFromDword(0x62000FFF)},
        {u"", platform::RegValueFromString(u"default value")},
    };
    for (const auto& [name, value] : values) ASSERT_TRUE(platform::RegSetValue(key, name, value));
    // The same key and name get a second number in the 32-bit view. Were the views not kept apart,
    // this 7 would overwrite 0x62000FFF and the loop below would fail.
    ASSERT_TRUE(platform::RegSetValue(key, u"Number", platform::RegValueFromDword(7), RegView::Wow32));

    for (const auto& [name, value] : values) {
        platform::RegValue read;
        ASSERT_TRUE(platform::RegQueryValue(key, name, read)) << platform::Utf16ToUtf8(name);
        EXPECT_EQ(read.type, value.type);
        EXPECT_EQ(read.data, value.data);
    }
    uint32_t number = 0;
    ASSERT_TRUE(platform::RegGetDword(u"software\\zorviklabs\\skyvane", u"NUMBER", number));
    EXPECT_EQ(number, 0x62000FFFu) << "names compare without regard to case";
    ASSERT_TRUE(platform::RegGetDword(key, u"Number", number, RegView::Wow32));
    EXPECT_EQ(number, 7u);
    // The 32-bit view is the WOW6432Node branch below SOFTWARE, so the default view reaches the
    // same 7 by spelling that path out.
    ASSERT_TRUE(platform::RegGetDword(u"SOFTWARE\\WOW6432Node\\ZorvikLabs\\Skyvane", u"Number", number));
    EXPECT_EQ(number, 7u);

    std::string file = skvtest::ReadFile(root.hive());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(file.rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u);
    // In the hive a backslash and a quote inside a string each get a backslash in front, while the
    // a-umlaut stays plain UTF-8.
    EXPECT_NE(file.find("\"Text\"=\"C:\\\\path \\\"quoted\\\" K\xC3\xA4se\""), std::string::npos);
    EXPECT_NE(file.find("\"Number\"=dword:62000fff"), std::string::npos);
    // Expandable strings are stored as the bytes of their UTF-16 text, low byte first: "%" is 0x25
    // and gives 25,00.
    EXPECT_NE(file.find("\"Expand\"=hex(2):25,00,"), std::string::npos);

    platform::RegValue missing;
    EXPECT_FALSE(platform::RegQueryValue(key, u"Absent", missing));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
}

TEST_F(Registry, ReadsHandWrittenHivesWithContinuationsAndComments) {
    // The input differs from what the platform writes itself: a byte order mark, bare line feeds,
    // a comment, and a hex value continued by a backslash onto an indented line.
    skvtest::WriteFile(root.hive(),
                       "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n\n; a comment\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n"
                       "\"Multi\"=hex(7):61,00,00,00,\\\n  62,00,00,00,00,00\n"
                       "@=\"def\"\n");
    platform::RegValue multi;
    ASSERT_TRUE(platform::RegQueryValue(u"SOFTWARE\\A", u"Multi", multi));
    EXPECT_EQ(multi.type, RegType::MultiSz);
    // Four bytes stand on the first line and six on the continuation: "a", "b" and the closing
    // empty string, five UTF-16 units of two bytes. A reader that stopped at the backslash would
    // return 4.
    EXPECT_EQ(multi.data.size(), 10u);
    std::u16string text;
    // Read as a string, a multi-string value yields its first entry.
    ASSERT_TRUE(platform::RegGetString(u"SOFTWARE\\A", u"Multi", text));
    EXPECT_EQ(text, u"a");
    ASSERT_TRUE(platform::RegGetString(u"SOFTWARE\\A", u"", text));
    EXPECT_EQ(text, u"def");
}

TEST_F(Registry, AMalformedHiveReadsEmptyAndIsNeverReplaced) {
    // The fault is in the fifth line, where zz is no hex number. The line before it is well
    // formed, yet it must not be returned either: a hive is accepted whole or not at all.
    const std::string broken =
        "Windows Registry Editor Version "
        "5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"Kept\"=\"yes\"\n\"Bad\"=dword:zz\n";
    skvtest::WriteFile(root.hive(), broken);
    testing::internal::CaptureStderr();
    std::u16string text;
    EXPECT_FALSE(platform::RegGetString(u"SOFTWARE\\A", u"Kept", text));
    // Writing starts from the hive's present content. Going on from an empty reading would wipe
    // out "Kept", so the call has to fail and leave the bytes alone.
    EXPECT_FALSE(platform::RegSetValue(u"SOFTWARE\\A", u"New", platform::RegValueFromDword(1)));
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(root.hive().string() + ":5:"), std::string::npos) << errors;
    EXPECT_EQ(skvtest::ReadFile(root.hive()), broken);
}

// Hand-written hive: comments, blank lines, odd spacing, mixed line ends, a hex value over several
// lines, a key named twice and a last line without its line end.
const std::string kHandWritten =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; the product's key\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZorvikLabs\\Skyvane]\r\n"
    "\"VID\"=\"old\"\r\n"
    "  ; keep me\n"
    "\"Multi\"=hex(7):61,00,00,00,\\\r\n"
    "      62,00,00,00,00,00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
    "@=\"default\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZorvikLabs\\Skyvane]\r\n"
    "\"Last\"=dword:00000001\r\n"
    "; trailing comment without a line end";

TEST_F(Registry, AWriteChangesOnlyTheLinesOfItsValueAndKeepsModeAndOwner) {
    skvtest::WriteFile(root.hive(), kHandWritten);
    const std::string hive = root.hive().string();
    ASSERT_EQ(chmod(hive.c_str(), 0600), 0);
    // Giving a file to another user takes root's rights. Without them the owner checks are left
    // out and the rest of the test still runs.
    const bool otherOwner = skvtest::CanDropPrivileges();
    const skvtest::UserIds nobody = skvtest::UnprivilegedUser();
    if (otherOwner) {
        ASSERT_EQ(chown(hive.c_str(), nobody.uid, nobody.gid), 0);
    }
    const std::u16string key = u"SOFTWARE\\ZorvikLabs\\Skyvane";

    // A new value goes after the key's last line, in the hive's own line end; removing it gives back
    // the hive as it was, byte for byte.
    ASSERT_TRUE(platform::RegSetValue(key, u"New", platform::RegValueFromString(u"n")));
    std::string expected = kHandWritten;
    // The key has two sections. The new line belongs in the second one, after "Last" and before
    // the closing comment, which stays the final, unterminated line.
    expected.insert(expected.find("; trailing"), "\"New\"=\"n\"\r\n");
    EXPECT_EQ(skvtest::ReadFile(hive), expected);
    // Deleting by "new" what was stored as "New" also shows that names match without regard to
    // case.
    ASSERT_TRUE(platform::RegDeleteValue(key, u"new"));
    EXPECT_EQ(skvtest::ReadFile(hive), kHandWritten);

    // Rewriting a value replaces its lines only (the spelling of its name kept), a value over several
    // lines included.
    ASSERT_TRUE(platform::RegSetValue(key, u"vid", platform::RegValueFromString(u"fresh")));
    ASSERT_TRUE(platform::RegSetValue(key, u"Multi", platform::RegValueFromDword(2)));
    expected = kHandWritten;
    // 11 is the length of "VID"="old" with its quotes: 5 + 1 + 5. The line end stays outside the
    // replaced part.
    expected.replace(expected.find("\"VID\"=\"old\""), 11, "\"VID\"=\"fresh\"");
    const std::string multi = "\"Multi\"=hex(7):61,00,00,00,\\\r\n      62,00,00,00,00,00\r\n";
    // Both physical lines of the old value go, along with their line ends. A leftover continuation
    // line would make the hive unreadable.
    expected.replace(expected.find(multi), multi.size(), "\"Multi\"=dword:00000002\r\n");
    EXPECT_EQ(skvtest::ReadFile(hive), expected);

    // A new key is added at the end, after a line end for the unterminated last line.
    ASSERT_TRUE(platform::RegSetValue(u"SOFTWARE\\New", u"A", platform::RegValueFromDword(1)));
    // The first line end closes the comment that had none, the second gives a blank line, and then
    // the new section follows.
    expected += "\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\r\n\"A\"=dword:00000001\r\n";
    EXPECT_EQ(skvtest::ReadFile(hive), expected);

    struct stat info {};
    ASSERT_EQ(stat(hive.c_str(), &info), 0);
    // The mask removes the file type bits and leaves the permissions. A rewrite that created a
    // file with default rights would show up here.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    if (otherOwner) {
        EXPECT_EQ(info.st_uid, nobody.uid);
        EXPECT_EQ(info.st_gid, nobody.gid);
    }
    uint32_t last = 0;
    ASSERT_TRUE(platform::RegGetDword(key, u"Last", last)) << "both sections of the key are read";
    EXPECT_EQ(last, 1u);
}

TEST_F(Registry, ALaterDefinitionWinsAndADeleteRemovesEveryDefinition) {
    skvtest::WriteFile(root.hive(),
                       "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n"
                       "\"X\"=dword:00000001\n\"x\"=dword:00000002\n\"Y\"=\"y\"\n");
    // "X" and "x" are one value defined twice, so the later 2 is the one read. Deleting must take
    // out both lines; with only the last removed, the 1 would come back to life.
    uint32_t x = 0;
    ASSERT_TRUE(platform::RegGetDword(u"SOFTWARE\\A", u"X", x));
    EXPECT_EQ(x, 2u);
    ASSERT_TRUE(platform::RegDeleteValue(u"SOFTWARE\\A", u"X"));
    EXPECT_FALSE(platform::RegGetDword(u"SOFTWARE\\A", u"X", x));
    EXPECT_EQ(skvtest::ReadFile(root.hive()),
              "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"Y\"=\"y\"\n");
    EXPECT_FALSE(platform::RegDeleteValue(u"SOFTWARE\\A", u"X"));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
    // No section is named SOFTWARE alone: it exists as the parent of SOFTWARE\A. "SOFT" is merely
    // the beginning of a name and does not count as a key.
    EXPECT_TRUE(platform::RegKeyExists(u"software"));
    EXPECT_TRUE(platform::RegKeyExists(u"SOFTWARE\\a"));
    EXPECT_FALSE(platform::RegKeyExists(u"SOFT"));
}

TEST_F(Registry, AStringWithLineBreaksReadsBackAndLeavesTheOtherValuesReadable) {
    const std::u16string key = u"SOFTWARE\\A";
    // Text that could break a line-based format: line ends of each kind, control characters, and a
    // string that looks like a section header.
    const std::u16string texts[] = {u"one\ntwo", u"crlf\r\n", u"\r", u"tab\tand\x1b",
                                    u"[HKEY_LOCAL_MACHINE\\X]"};
    // "Before" and "After" lie on either side of "Text", so damage in either direction is noticed.
    // From the second round on, each write also has to replace the stored form of the previous
    // text in full.
    ASSERT_TRUE(platform::RegSetValue(key, u"Before", platform::RegValueFromString(u"b")));
    for (const std::u16string& text : texts) {
        ASSERT_TRUE(platform::RegSetValue(key, u"Text", platform::RegValueFromString(text)));
        ASSERT_TRUE(platform::RegSetValue(key, u"After", platform::RegValueFromDword(3)));
        std::u16string read;
        ASSERT_TRUE(platform::RegGetString(key, u"Text", read)) << platform::Utf16ToUtf8(text);
        EXPECT_EQ(read, text);
        ASSERT_TRUE(platform::RegGetString(key, u"Before", read));
        EXPECT_EQ(read, u"b");
        uint32_t after = 0;
        ASSERT_TRUE(platform::RegGetDword(key, u"After", after));
        EXPECT_EQ(after, 3u);
        EXPECT_FALSE(platform::RegKeyExists(u"X")) << "text never becomes a key";
    }
}

TEST_F(Registry, AWriteThatFailsPartWayLeavesTheHiveByteForByte) {
    std::string original = kHandWritten;
    // The forty lines add 750 bytes, so the hive is well past the 512-byte limit set below.
    for (int i = 0; i < 40; ++i) original += "\r\n; padding line " + std::to_string(i);
    skvtest::WriteFile(root.hive(), original);
    const std::filesystem::path folder = root.hive().parent_path();
    // Signal handling and resource limits last for the life of a process, so they are changed in a
    // child and the test process keeps its own.
    skvtest::SubjectResult result = skvtest::RunInChild([](std::string& detail) {
        // The replacement cannot grow past 512 bytes: the write fails in the middle.
        signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of killing the
        // child, so the platform code gets to handle the failure.
        rlimit limit{512, 512};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
        bool written = platform::RegSetValue(u"SOFTWARE\\ZorvikLabs\\Skyvane", u"VID",
                                             platform::RegValueFromString(u"new"));
        // The last error lives in the child's memory, so its number travels back as text and is
        // compared further down.
        detail = std::to_string(platform::GetLastError());
        return !written;
    });
    ASSERT_TRUE(result.ran) << result.detail;
    EXPECT_TRUE(result.value) << "the write reports its failure";
    // A value that would make the hive too large to read back is refused the same way.
    platform::RegValue huge;
    huge.type = RegType::Binary;
    // 2 MiB of data is below the limit in itself, but as hex text each byte takes about three
    // characters, roughly 6 MiB against the 4 MiB allowed.
    huge.data.assign(2 << 20, 0xAB);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(platform::RegSetValue(u"SOFTWARE\\A", u"Huge", huge));
    EXPECT_EQ(platform::GetLastError(), platform::kErrOutOfMemory);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("would grow past 4 MiB"), std::string::npos);
    EXPECT_EQ(result.detail, std::to_string(platform::kErrFileTooLarge)) << "with its error";
    // One comparison covers both refused writes, the one in the child and the oversized one here.
    EXPECT_EQ(skvtest::ReadFile(root.hive()), original);
    // A half-written replacement must be cleaned up as well. The lock file may stay.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_TRUE(entry.path().filename() == "registry.reg" ||
                    entry.path().filename() == "registry.reg.lock")
            << "left behind: " << entry.path();
}

TEST_F(Registry, HostileHivesReadEmptyWithAClearError) {
    std::filesystem::create_directories(root.hive().parent_path());
    const std::string hive = root.hive().string();
    const struct {
        const char* name;
        // Planting is a function because all cases use the same path: each obstacle is made in its
        // turn, after the previous one has been removed.
        std::function<void()> plant;
        const char* error;
    } cases[] = {
        {"fifo", [&] { ASSERT_EQ(mkfifo(hive.c_str(), 0644), 0); }, "is not a regular file"},
        {"folder", [&] { std::filesystem::create_directory(hive); }, "is not a regular file"},
        {"too large",
         [&] {
             // The 5 MiB are one long comment line after a proper header, so size is the sole
             // reason to refuse it.
             skvtest::WriteFile(hive, "Windows Registry Editor Version 5.00\n" + std::string(5 << 20, ';'));
         },
         "is larger than 4 MiB"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(hive);
        c.plant();
        // In a child with a deadline, so that a reader that hangs fails the test instead of stopping it.
        skvtest::SubjectResult result = skvtest::RunInChild(
            [](std::string& detail) {
                testing::internal::CaptureStderr();
                std::u16string text;
                bool read = platform::RegGetString(u"SOFTWARE\\A", u"X", text);
                // The write is tried as well, since it must not replace whatever stands in the
                // hive's place.
                bool written = platform::RegSetValue(u"SOFTWARE\\A", u"X", platform::RegValueFromDword(1));
                detail = testing::internal::GetCapturedStderr();
                return !read && !written;
            },
            5000);
        ASSERT_TRUE(result.ran) << c.name << ": " << result.detail;
        EXPECT_TRUE(result.value) << c.name << ": " << result.detail;
        EXPECT_NE(result.detail.find(hive + ":0: " + c.error), std::string::npos)
            << c.name << ": " << result.detail;
    }
}

// The lock file of a hive write: nobody else can open it, and a holder that does not let go makes the
// write fail after a bounded wait instead of hanging the launcher.
TEST_F(Registry, TheWriterLockIsOwnersOnlyAndNeverWaitedOnWithoutLimit) {
    if (!skvtest::CanDropPrivileges()) GTEST_SKIP() << "needs root to play another user";
    const std::u16string key = u"SOFTWARE\\A";
    ASSERT_TRUE(platform::RegSetValue(key, u"X", platform::RegValueFromDword(1)));
    const std::string lockFile = root.hive().string() + ".lock";
    struct stat info {};
    ASSERT_EQ(stat(lockFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Every folder from the hive's up to the root itself is opened to others. The refusal below
    // then comes from the lock file's own mode and not from a closed folder above it.
    for (auto folder = root.hive().parent_path(); folder != root.root().parent_path();
         folder = folder.parent_path())
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    skvtest::SubjectResult opened =
        skvtest::RunUnprivileged([&](std::string&) { return open(lockFile.c_str(), O_RDONLY) >= 0; });
    ASSERT_TRUE(opened.ran) << opened.detail;
    EXPECT_FALSE(opened.value) << "another user cannot open the lock file";

    // A lock file an older launcher left readable to all, held by another user.
    ASSERT_EQ(chmod(lockFile.c_str(), 0644), 0);
    const std::string before = skvtest::ReadFile(root.hive());
    // flock works on a descriptor opened for reading, so a file readable to others is enough to
    // hold the lock. The descriptor is left open on purpose, as closing it would release the lock.
    skvtest::UnprivilegedHolder holder([&](std::string& detail) {
        int fd = open(lockFile.c_str(), O_RDONLY);
        detail = std::strerror(errno);
        return fd >= 0 && flock(fd, LOCK_EX) == 0;
    });
    ASSERT_TRUE(holder.setup().ran && holder.setup().value) << holder.setup().detail;
    skvtest::SleepRecorder sleeps;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(platform::RegSetValue(key, u"X", platform::RegValueFromDword(2)));
    EXPECT_EQ(platform::GetLastError(), platform::kErrSharingViolation);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(lockFile + " is held by another process"), std::string::npos) << errors;
    // Fifty tries, 100 ms apart: about five seconds, no more and no less.
    EXPECT_EQ(sleeps.waits, std::vector<uint32_t>(49, 100));
    EXPECT_EQ(skvtest::ReadFile(root.hive()), before);

    // Ending the holder frees its lock, so the same write that was just refused now goes through.
    holder.Stop();
    EXPECT_TRUE(platform::RegSetValue(key, u"X", platform::RegValueFromDword(2)));
    ASSERT_EQ(stat(lockFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "closed to others from now on";
}

TEST(NamedMutex, ExcludesOtherHoldersUntilReleased) {
    skvtest::ScopedSystemRoot root;
    platform::NamedMutex first, second;
    // Both objects can be created under one name. Create does not take ownership; TryAcquire
    // decides who holds it, even between two objects in one process.
    ASSERT_TRUE(first.Create("Global/odd name:1"));
    ASSERT_TRUE(second.Create("Global/odd name:1"));
    std::string lockFile;
    ASSERT_TRUE(platform::NamedMutex::LockFilePath("Global/odd name:1", lockFile));
    // The search begins five characters past the root's path, so the folders before that do not
    // count. A slash found later would mean the one in the mutex name had split it into folder and
    // file.
    EXPECT_EQ(lockFile.find('/', root.root().string().size() + 5), std::string::npos)
        << "the name stays one file name";
    EXPECT_TRUE(first.TryAcquire());
    EXPECT_TRUE(first.TryAcquire()) << "recursive for its owner";
    EXPECT_FALSE(second.TryAcquire());
    first.Release();
    first.Release();  // harmless when not owned
    EXPECT_TRUE(second.TryAcquire());
}

// Without XDG_RUNTIME_DIR the runtime folder is /tmp/skyvane-<uid>. Another user who creates it first
// (or plants a link there) must not get to hold the single-instance lock. The subject runs as the
// unprivileged user, whose fallback folder the test prepares as root.
TEST(RuntimeFolder, TheFallbackIsUsedOnlyWhenItIsThisUsersPrivateFolder) {
    if (!skvtest::CanDropPrivileges()) GTEST_SKIP() << "needs root to play the other user";
    const skvtest::UserIds nobody = skvtest::UnprivilegedUser();
    // This is the machine's real /tmp, not a private root, which is why the path is cleared before
    // each case and again at the end.
    const std::filesystem::path fallback = "/tmp/skyvane-" + std::to_string(nobody.uid);
    skvtest::TempDir elsewhere;
    // The link's target belongs to the subject, so that case can be refused only for being a link,
    // not for who owns what it points to.
    ASSERT_EQ(chown(elsewhere.str().c_str(), nobody.uid, nobody.gid), 0);
    const std::string target = elsewhere.str();
    const struct {
        const char* name;
        std::function<void()> plant;
        const char* problem;  // nullptr: usable
    } cases[] = {
        {"missing", [] {}, nullptr},
        {"another user's folder", [&] { std::filesystem::create_directory(fallback); },
         "belongs to another user"},
        {"a link to the user's own folder",
         [&] { std::filesystem::create_directory_symlink(target, fallback); },
         "is not a folder (a link or another kind of file)"},
        {"a file", [&] { skvtest::WriteFile(fallback, ""); },
         "is not a folder (a link or another kind of file)"},
        {"the user's folder open to others",
         [&] {
             std::filesystem::create_directory(fallback);
             // The owner is made right first, which leaves the open mode as the one thing wrong
             // with this folder.
             ASSERT_EQ(chown(fallback.c_str(), nobody.uid, nobody.gid), 0);
             ASSERT_EQ(chmod(fallback.c_str(), 0777), 0);
         },
         "is open to other users"},
    };
    for (const auto& c : cases) {
        // remove_all deletes a link itself and does not follow it, so the target folder survives
        // for the next case.
        std::filesystem::remove_all(fallback);
        c.plant();
        skvtest::SubjectResult result = skvtest::RunUnprivileged([](std::string& detail) {
            // Unset in the child alone, to force the fallback without touching the environment of
            // the other tests.
            unsetenv("XDG_RUNTIME_DIR");
            testing::internal::CaptureStderr();
            platform::NamedMutex mutex;
            bool created = mutex.Create("m") && mutex.TryAcquire();
            detail = std::to_string(platform::GetLastError()) + " " + testing::internal::GetCapturedStderr();
            return created;
        });
        ASSERT_TRUE(result.ran) << c.name << ": " << result.detail;
        if (!c.problem) {
            EXPECT_TRUE(result.value) << c.name << ": " << result.detail;
            struct stat info {};
            // lstat does not follow links, so this proves that the subject made a real folder,
            // private and its own.
            ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_EQ(info.st_uid, nobody.uid);
        } else {
            EXPECT_FALSE(result.value) << c.name;
            // The leading 5 is the last error, the number EACCES maps to, and the rest is the
            // exact message, so each case has to fail for its own reason.
            EXPECT_EQ(result.detail,
                      "5 runtime folder " + fallback.string() + " " + c.problem + "; it is not used\n")
                << c.name;
        }
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()))
            << c.name << ": nothing made through the link";
    }
    std::filesystem::remove_all(fallback);
}

// The shared helper for permission tests: the subject really runs without root's rights.
TEST(Unprivileged, SubjectRunsAsNobodyAndReportsBack) {
    if (!skvtest::CanDropPrivileges()) GTEST_SKIP() << "needs root to drop to another user";
    skvtest::TempDir dir;
    const std::string secret = (dir.path() / "secret").string();
    skvtest::WriteFile(secret, "x");
    // The folder is opened so that the subject can reach the file; what stops it is then the
    // file's 0600 mode.
    ASSERT_EQ(chmod(dir.str().c_str(), 0755), 0);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    skvtest::SubjectResult result = skvtest::RunUnprivileged([&](std::string& detail) {
        detail = std::to_string(geteuid()) + " " + std::to_string(getegid());
        // access() judges by the real user id, while the line above reports the effective one, so
        // together they show that both were dropped.
        return access(secret.c_str(), R_OK) != 0;
    });
    ASSERT_TRUE(result.ran) << result.detail;
    EXPECT_TRUE(result.value) << "a 0600 file of root's is not readable to the subject";
    const skvtest::UserIds nobody = skvtest::UnprivilegedUser();
    EXPECT_EQ(result.detail, std::to_string(nobody.uid) + " " + std::to_string(nobody.gid));

    // A holder keeps what its setup took until it ends: here an flock on a file it opened.
    const std::string lockFile = (dir.path() / "lock").string();
    skvtest::WriteFile(lockFile, "");
    ASSERT_EQ(chmod(lockFile.c_str(), 0644), 0);
    // An flock belongs to one opening of a file. This descriptor comes from its own open, so it
    // competes with the holder's lock as any other process would.
    int probe = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    {
        // The inner block sets the holder's lifetime: the lock is tested once inside it and once
        // after the holder is destroyed.
        skvtest::UnprivilegedHolder holder([&](std::string& detail) {
            int fd = open(lockFile.c_str(), O_RDONLY);
            detail = std::strerror(errno);
            return fd >= 0 && flock(fd, LOCK_EX) == 0;
        });
        ASSERT_TRUE(holder.setup().ran && holder.setup().value) << holder.setup().detail;
        // LOCK_NB makes the attempt return at once; without it the test would wait for a holder
        // that ends only after this line.
        EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0) << "held by the child";
    }
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "released when the holder ended";
    close(probe);
}

}  // namespace
