#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/LauncherTypes.h"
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
    const std::pair<std::string, std::u16string> cases[] = {
        {"plain", u"plain"},
        {"K\xC3\xA4se \xE2\x82\xAC", u"K\u00e4se \u20ac"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
    };
    for (const auto& [utf8, utf16] : cases) {
        EXPECT_EQ(platform::Utf8ToUtf16(utf8), utf16);
        EXPECT_EQ(platform::Utf16ToUtf8(utf16), utf8);
    }
    EXPECT_EQ(platform::Utf8ToUtf16("a\xFF"
                                    "b\xC3"),
              u"a\uFFFDb\uFFFD");
    EXPECT_EQ(platform::Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");

    char small[4];
    EXPECT_EQ(platform::Utf16ToUtf8(u"a\u20ac", small, sizeof small), 1u) << "never splits a character";
    EXPECT_STREQ(small, "a");
}

TEST(FullPath, IsLexicalAgainstTheCurrentDirectory) {
    skvtest::TempDir dir;
    std::string saved = platform::Utf16ToUtf8(platform::GetCurrentDirectory());
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    std::u16string cwd = platform::GetCurrentDirectory();
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"data", cwd + u"/data"}, {u"./a/../b/", cwd + u"/b/"}, {u"/x/./y/../z", u"/x/z"},
        {u"/../..", u"/"},         {u"//x//y", u"/x/y"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(platform::GetFullPathName(in), out) << platform::Utf16ToUtf8(in);
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

TEST(LastError, MapsErrnoToWindowsNumbers) {
    EXPECT_EQ(platform::ErrorFromErrno(ENOENT), 2u);
    EXPECT_EQ(platform::ErrorFromErrno(EACCES), 5u);
    EXPECT_EQ(platform::ErrorFromErrno(EEXIST), 183u);
    platform::SetLastError(42);
    std::thread([] { EXPECT_EQ(platform::GetLastError(), 0u) << "per thread"; }).join();
    EXPECT_EQ(platform::GetLastError(), 42u);
}

TEST(Sleep, GoesThroughTheSeam) {
    skvtest::SleepRecorder recorder;
    platform::Sleep(5000);
    platform::Sleep(1);
    EXPECT_EQ(recorder.waits, (std::vector<uint32_t>{5000, 1}));
}

class Registry : public testing::Test {
protected:
    skvtest::ScopedSystemRoot root;
};

TEST_F(Registry, StoresEveryValueTypeInBothViews) {
    const std::u16string key = u"SOFTWARE\\ZorvikLabs\\Skyvane";
    const std::pair<std::u16string, platform::RegValue> values[] = {
        {u"Text", platform::RegValueFromString(u"C:\\path \"quoted\" K\u00e4se")},
        {u"Expand", platform::RegValueFromString(u"%HOME%\\x", RegType::ExpandSz)},
        {u"Multi", platform::RegValueFromString(u"first", RegType::MultiSz)},
        {u"Number", platform::RegValueFromDword(0x62000FFF)},
        {u"", platform::RegValueFromString(u"default value")},
    };
    for (const auto& [name, value] : values) ASSERT_TRUE(platform::RegSetValue(key, name, value));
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
    ASSERT_TRUE(platform::RegGetDword(u"SOFTWARE\\WOW6432Node\\ZorvikLabs\\Skyvane", u"Number", number));
    EXPECT_EQ(number, 7u);

    std::string file = skvtest::ReadFile(root.hive());
    EXPECT_EQ(file.rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u);
    EXPECT_NE(file.find("\"Text\"=\"C:\\\\path \\\"quoted\\\" K\xC3\xA4se\""), std::string::npos);
    EXPECT_NE(file.find("\"Number\"=dword:62000fff"), std::string::npos);
    EXPECT_NE(file.find("\"Expand\"=hex(2):25,00,"), std::string::npos);

    platform::RegValue missing;
    EXPECT_FALSE(platform::RegQueryValue(key, u"Absent", missing));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
}

TEST_F(Registry, ReadsHandWrittenHivesWithContinuationsAndComments) {
    skvtest::WriteFile(root.hive(),
                       "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n\n; a comment\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n"
                       "\"Multi\"=hex(7):61,00,00,00,\\\n  62,00,00,00,00,00\n"
                       "@=\"def\"\n");
    platform::RegValue multi;
    ASSERT_TRUE(platform::RegQueryValue(u"SOFTWARE\\A", u"Multi", multi));
    EXPECT_EQ(multi.type, RegType::MultiSz);
    EXPECT_EQ(multi.data.size(), 10u);
    std::u16string text;
    ASSERT_TRUE(platform::RegGetString(u"SOFTWARE\\A", u"Multi", text));
    EXPECT_EQ(text, u"a");
    ASSERT_TRUE(platform::RegGetString(u"SOFTWARE\\A", u"", text));
    EXPECT_EQ(text, u"def");
}

TEST_F(Registry, AMalformedHiveReadsEmptyAndIsNeverReplaced) {
    const std::string broken =
        "Windows Registry Editor Version "
        "5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"Kept\"=\"yes\"\n\"Bad\"=dword:zz\n";
    skvtest::WriteFile(root.hive(), broken);
    testing::internal::CaptureStderr();
    std::u16string text;
    EXPECT_FALSE(platform::RegGetString(u"SOFTWARE\\A", u"Kept", text));
    EXPECT_FALSE(platform::RegSetValue(u"SOFTWARE\\A", u"New", platform::RegValueFromDword(1)));
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(root.hive().string() + ":5:"), std::string::npos) << errors;
    EXPECT_EQ(skvtest::ReadFile(root.hive()), broken);
}

TEST(NamedMutex, ExcludesOtherHoldersUntilReleased) {
    skvtest::ScopedSystemRoot root;
    platform::NamedMutex first, second;
    ASSERT_TRUE(first.Create("Global/odd name:1"));
    ASSERT_TRUE(second.Create("Global/odd name:1"));
    EXPECT_EQ(
        platform::NamedMutex::LockFilePath("Global/odd name:1").find('/', root.root().string().size() + 5),
        std::string::npos)
        << "the name stays one file name";
    EXPECT_TRUE(first.TryAcquire());
    EXPECT_TRUE(first.TryAcquire()) << "recursive for its owner";
    EXPECT_FALSE(second.TryAcquire());
    first.Release();
    first.Release();  // harmless when not owned
    EXPECT_TRUE(second.TryAcquire());
}

// The shared helper for permission tests: the subject really runs without root's rights.
TEST(Unprivileged, SubjectRunsAsNobodyAndReportsBack) {
    if (!skvtest::CanDropPrivileges()) GTEST_SKIP() << "needs root to drop to another user";
    skvtest::TempDir dir;
    const std::string secret = (dir.path() / "secret").string();
    skvtest::WriteFile(secret, "x");
    ASSERT_EQ(chmod(dir.str().c_str(), 0755), 0);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    skvtest::SubjectResult result = skvtest::RunUnprivileged([&](std::string& detail) {
        detail = std::to_string(geteuid()) + " " + std::to_string(getegid());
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
    int probe = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    {
        skvtest::UnprivilegedHolder holder([&](std::string& detail) {
            int fd = open(lockFile.c_str(), O_RDONLY);
            detail = std::strerror(errno);
            return fd >= 0 && flock(fd, LOCK_EX) == 0;
        });
        ASSERT_TRUE(holder.setup().ran && holder.setup().value) << holder.setup().detail;
        EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0) << "held by the child";
    }
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "released when the holder ended";
    close(probe);
}

}  // namespace
