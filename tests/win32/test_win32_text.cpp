// Text through the system's UTF-8 code page: the same results as the portable rules, invalid input
// included, and the last error untouched.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/LastError.h"
#include "platform/Text.h"

namespace {

TEST(Win32Text, ConvertsBothWays) {
    const std::pair<std::string, std::u16string> cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"K\xC3\xA4se \xE2\x82\xAC", u"K\u00e4se \u20ac"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& [utf8, utf16] : cases) {
        EXPECT_EQ(platform::Utf8ToUtf16(utf8), utf16) << utf8;
        EXPECT_EQ(platform::Utf16ToUtf8(utf16), utf8) << utf8;
    }
}

TEST(Win32Text, InvalidSequencesBecomeReplacementCharacters) {
    EXPECT_EQ(platform::Utf8ToUtf16("a\xFF"
                                    "b\xC3"),
              u"a\uFFFDb\uFFFD");
    EXPECT_EQ(platform::Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD") << "an overlong form is not a slash";
    EXPECT_EQ(platform::Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
    EXPECT_EQ(platform::Utf16ToUtf8(std::u16string(u"x\xDC00y", 3)), "x\xEF\xBF\xBDy");
}

TEST(Win32Text, TheBoundedFormNeverSplitsACharacter) {
    char out[5];
    // "a" fits, the euro sign (3 bytes) would leave no room for the terminator.
    EXPECT_EQ(platform::Utf16ToUtf8(u"a\u20ac", out, 4), 1u);
    EXPECT_STREQ(out, "a");
    // A surrogate pair is one 4-byte character: all of it or none of it.
    EXPECT_EQ(platform::Utf16ToUtf8(u"\U0001F600", out, 4), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(platform::Utf16ToUtf8(u"\U0001F600", out, 5), 4u);
    EXPECT_STREQ(out, "\xF0\x9F\x98\x80");
    EXPECT_EQ(platform::Utf16ToUtf8(u"abc", out, 0), 0u);
}

TEST(Win32Text, ConversionsKeepTheLastError) {
    // The log converts text between a failure and its report.
    platform::SetLastError(1234);
    (void)platform::Utf8ToUtf16("a\xFF");
    (void)platform::Utf16ToUtf8(u"b\xD800");
    char out[8];
    (void)platform::Utf16ToUtf8(u"c", out, sizeof out);
    (void)platform::Utf8ToUtf16("");
    EXPECT_EQ(platform::GetLastError(), 1234u);
}

}  // namespace
