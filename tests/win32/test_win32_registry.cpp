// The registry backend on the real registry: both views of HKEY_LOCAL_MACHINE, every value type the
// launcher uses, and the system's own version values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Win32TestSupport.h"
#include "platform/LastError.h"
#include "platform/Registry.h"

namespace {

using platform::RegType;
using platform::RegValue;
using platform::RegView;
using win32test::ToU16;

// Runs the platform's registry functions against the real HKEY_LOCAL_MACHINE, mostly by writing
// through them and reading the result back. The fixture gives each test a path under SOFTWARE in
// key_; the first RegSetValue creates the key, and TearDown removes the tree from both the 64-bit
// and the 32-bit view, whichever the test wrote to. Failures are read through
// platform::GetLastError straight after the failing call, before another call can replace the
// number. The version test stands apart from the fixture and only reads.
class Win32Registry : public ::testing::Test {
protected:
    // Only the path is composed here. No key is created, and
    // MissingKeysAndValuesReportFileNotFound counts on that.
    void SetUp() override { key_ = ToU16(L"SOFTWARE\\" + win32test::UniqueName(L"SkyvaneTest")); }
    void TearDown() override {
        for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
            HKEY software = nullptr;
            // "SOFTWARE\" is nine characters, so substr(9) leaves the test key's own name below
            // the opened key. The result of the deletion is ignored because a test often leaves
            // nothing in one of the views.
            if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | view, &software) == 0) {
                ::RegDeleteTreeW(software, win32test::ToWide(key_).substr(9).c_str());
                ::RegCloseKey(software);
            }
        }
    }
    std::u16string key_;
};

TEST_F(Win32Registry, AValueWrittenInOneViewIsNotSeenInTheOther) {
    const struct {
        RegView written, other;
    } cases[] = {{RegView::Native, RegView::Wow32}, {RegView::Wow32, RegView::Native}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written == RegView::Native ? "64-bit view" : "32-bit view");
        ASSERT_TRUE(platform::RegSetValue(key_, u"Marker", platform::RegValueFromString(u"seen"), c.written));
        std::u16string text;
        ASSERT_TRUE(platform::RegGetString(key_, u"Marker", text, c.written));
        EXPECT_EQ(text, u"seen");
        EXPECT_FALSE(platform::RegGetString(key_, u"Marker", text, c.other));
        EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
        // The second round expects nothing in the view the first one wrote to, so the first marker
        // has to go before it starts.
        ASSERT_TRUE(platform::RegDeleteValue(key_, u"Marker", c.written));
    }
}

TEST_F(Win32Registry, TheThirtyTwoBitViewLivesUnderWow6432Node) {
    ASSERT_TRUE(platform::RegSetValue(key_, u"Level", platform::RegValueFromDword(7), RegView::Wow32));
    // substr(8) drops "SOFTWARE" but keeps the backslash after it: SOFTWARE\X becomes
    // SOFTWARE\WOW6432Node\X, read through the native view.
    const std::u16string redirected = u"SOFTWARE\\WOW6432Node" + key_.substr(8);
    uint32_t level = 0;
    ASSERT_TRUE(platform::RegGetDword(redirected, u"Level", level, RegView::Native));
    EXPECT_EQ(level, 7u);
    EXPECT_TRUE(platform::RegKeyExists(key_, RegView::Wow32));
    EXPECT_FALSE(platform::RegKeyExists(key_, RegView::Native));
}

TEST_F(Win32Registry, EveryValueTypeComesBackAsWritten) {
    // Each type occurs once, so the names built from the type number do not collide. The
    // expandable string must come back with %ProgramFiles% unexpanded, the binary value has zeros
    // at both ends to expose a cut at a NUL, and the last value has no data at all.
    const RegValue cases[] = {
        platform::RegValueFromString(u"C:\\Program Files\\Skyvane"),
        platform::RegValueFromString(u"%ProgramFiles%\\Skyvane", RegType::ExpandSz),
        platform::RegValueFromString(u"first", RegType::MultiSz),
        platform::RegValueFromDword(0xDEADBEEF),
        RegValue{RegType::Binary, {0x00, 0xFF, 0x10, 0x00}},
        RegValue{RegType::None, {}},
    };
    for (const auto& value : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(value.type));
        const std::u16string name = u"Value" + ToU16(std::to_wstring(static_cast<uint32_t>(value.type)));
        ASSERT_TRUE(platform::RegSetValue(key_, name, value));
        RegValue read;
        ASSERT_TRUE(platform::RegQueryValue(key_, name, read));
        EXPECT_EQ(read.type, value.type);
        EXPECT_EQ(read.data, value.data);
    }
}

TEST_F(Win32Registry, ALongValueIsReadWhole) {
    // 5000 UTF-16 units take 10,000 bytes before the terminator, so a reader with a small fixed
    // buffer would fail here or return less.
    std::u16string text(5000, u'x');
    ASSERT_TRUE(platform::RegSetValue(key_, u"Long", platform::RegValueFromString(text)));
    std::u16string read;
    ASSERT_TRUE(platform::RegGetString(key_, u"Long", read));
    EXPECT_EQ(read, text);
}

TEST_F(Win32Registry, TextAndNumberReadersRefuseTheOtherKind) {
    // The text is a number in decimal on purpose: the readers go by the stored type and do not
    // convert "12" to 12 or back.
    ASSERT_TRUE(platform::RegSetValue(key_, u"Text", platform::RegValueFromString(u"12")));
    ASSERT_TRUE(platform::RegSetValue(key_, u"Number", platform::RegValueFromDword(12)));
    uint32_t number = 0;
    EXPECT_FALSE(platform::RegGetDword(key_, u"Text", number));
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidData);
    std::u16string text;
    EXPECT_FALSE(platform::RegGetString(key_, u"Number", text));
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidData);
}

TEST_F(Win32Registry, MissingKeysAndValuesReportFileNotFound) {
    RegValue value;
    EXPECT_FALSE(platform::RegKeyExists(key_));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
    EXPECT_FALSE(platform::RegQueryValue(key_, u"Anything", value));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
    // The write goes two levels down and creates the levels between, so key_ now exists but holds
    // no value of its own. A missing value gives the same error as a missing key did above.
    ASSERT_TRUE(platform::RegSetValue(key_ + u"\\Deeper\\Still", u"Here", platform::RegValueFromDword(1)));
    EXPECT_TRUE(platform::RegKeyExists(key_));
    EXPECT_FALSE(platform::RegQueryValue(key_, u"Anything", value));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
    EXPECT_FALSE(platform::RegDeleteValue(key_, u"Anything"));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
    ASSERT_TRUE(platform::RegDeleteValue(key_ + u"\\Deeper\\Still", u"Here"));
    EXPECT_FALSE(platform::RegQueryValue(key_ + u"\\Deeper\\Still", u"Here", value));
}

// The system's version comes from its own key, not from anything the launcher writes.
TEST(Win32RegistryVersion, TheCurrentVersionKeyHoldsTheRunningSystemsNumbers) {
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    // RtlGetVersion reports the real version whatever the program's manifest declares, unlike
    // GetVersionEx. It is looked up at run time, and the step through void* converts between
    // unrelated function types.
    auto rtlGetVersion = reinterpret_cast<GetVersion>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    ASSERT_NE(rtlGetVersion, nullptr);
    OSVERSIONINFOW running{};
    // The call checks this size, so it must be set first.
    running.dwOSVersionInfoSize = sizeof running;
    ASSERT_EQ(rtlGetVersion(&running), 0);

    const std::u16string key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    std::u16string build;
    ASSERT_TRUE(platform::RegGetString(key, u"CurrentBuildNumber", build));
    // The registry keeps the build number as text, hence the comparison of strings.
    EXPECT_EQ(build, ToU16(std::to_wstring(running.dwBuildNumber)));
    uint32_t major = 0, minor = 0;
    // Present from Windows 10 on.
    if (running.dwMajorVersion >= 10) {
        ASSERT_TRUE(platform::RegGetDword(key, u"CurrentMajorVersionNumber", major));
        ASSERT_TRUE(platform::RegGetDword(key, u"CurrentMinorVersionNumber", minor));
        EXPECT_EQ(major, running.dwMajorVersion);
        EXPECT_EQ(minor, running.dwMinorVersion);
    } else {
        // Older systems lack the numeric values, so here the failed read is the expected result.
        EXPECT_FALSE(platform::RegGetDword(key, u"CurrentMajorVersionNumber", major));
    }
}

}  // namespace
