// The localised string table: its reading from "dlstr.xml", the escapes and the missing-key report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Quenta.client.common/DLStringReader.h"
#include "platform/Text.h"
#include "support/ScopedCurrentDirectory.h"
#include "support/TestSupport.h"

using Quenta::client::DLStringReader;
using skvtest::LogCapture;
using skvtest::TempDir;

namespace {

// A fresh table with the built-in texts, apart from the process-wide instance.
class StringTable : public DLStringReader {
public:
    // GetInstance hands out one shared object, so texts loaded by one test would stay for the
    // next. Building tables directly keeps the tests independent.
    StringTable() = default;
};

// The text goes in raw, without XML escaping, so a caller may pass real line breaks but must avoid
// markup characters.
std::string Element(uint32_t key, const std::string& text, const std::string& attribute = "Id") {
    return "<string " + attribute + "='" + platform::Utf16ToUtf8(DLStringReader::KeyName(key)) + "'>" + text +
           "</string>";
}

std::string Document(const std::string& body) {
    return "<?xml version='1.0'?><strings>" + body + "</strings>";
}

// The document is written as dlstr.xml while Load gets kFileName, so the two names must agree. The
// folder is made current because that name has no path. A later call overwrites the file, which
// lets several cases share one TempDir.
bool LoadFrom(StringTable& table, const TempDir& dir, const std::string& doc) {
    skvtest::WriteFile(dir.path() / "dlstr.xml", doc);
    skvtest::ScopedCurrentDirectory cwd(dir.path());
    return table.Load(DLStringReader::kFileName);
}

TEST(DLStringReader, ElementTextsReplaceTheBuiltInOnes) {
    struct Case {
        const char* what;
        std::string body;
        uint32_t key;
        std::u16string text;
    };
    // An escape is a backslash and an n in the file, and it becomes a space plus a line break,
    // while a real line break stays as it is. With two backslashes before the n, the first is kept
    // and the second forms the escape: a\\nb gives a\, space, line break, b. Cases whose element
    // supplies nothing expect the built-in text.
    const Case cases[] = {
        {"escape", Element(2, "first\\nsecond"), 2, u"first \nsecond"},
        {"two escapes and a real line break", Element(2, "a\\n\\nb\nc"), 2, u"a \n \nb\nc"},
        {"backslash before the escape", Element(2, "a\\\\nb"), 2, u"a\\ \nb"},
        {"spaces are kept", Element(7, "  Starting  "), 7, u"  Starting  "},
        {"empty element", Element(1, ""), 1, u""},
        {"attribute name ID", Element(3, "upper", "ID"), 3, u"upper"},
        {"attribute name id", Element(3, "lower", "id"), 3, u"lower"},
        {"id value in another case is unknown", "<s Id='l10n_caption_messagebox'>x</s>", 0,
         u"Zorvik Labs Skyvane"},
        {"the later element wins", Element(8, "one") + Element(8, "two"), 8, u"two"},
        {"an element with children supplies nothing", "<s Id='L10N_STAGE_CHECK_PKG'>text<b>child</b>tail</s>",
         9, u"Checking for program updates..."},
        {"element names and nesting do not matter", "<a><b><c Id='L10N_MSG_EXPIRED' other='x'>e</c></b></a>",
         4, u"e"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new table for each case keeps a text loaded by an earlier one from satisfying a later
        // check.
        StringTable table;
        ASSERT_TRUE(LoadFrom(table, dir, Document(c.body)));
        ASSERT_NE(table.GetString(c.key), nullptr);
        EXPECT_EQ(*table.GetString(c.key), c.text);
    }
}

TEST(DLStringReader, CheckStringsNamesEveryKeyTheFileLacks) {
    std::string all, allButFour;
    for (uint32_t key = 0; key < Quenta::client::L10N_KEY_COUNT; ++key) {
        all += Element(key, "t" + std::to_string(key));
        // Key 4 is the one left out because its built-in text holds a line break, which shows how
        // the report prints it.
        if (key != 4) allButFour += Element(key, "t" + std::to_string(key));
    }
    TempDir dir;
    {
        StringTable table;
        ASSERT_TRUE(LoadFrom(table, dir, Document(all)));
        // The capture starts after loading, so the line count covers CheckStrings alone.
        LogCapture log;
        table.CheckStrings();
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_NE(log.Lines()[0].find("[-] Downloader string reader initialized successfully["),
                  std::string::npos);
    }
    {
        StringTable table;
        ASSERT_TRUE(LoadFrom(table, dir, Document(allButFour)));
        LogCapture log;
        table.CheckStrings();
        const std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);  // the line break in the built-in text of key 4 is escaped
        EXPECT_NE(
            log.Text().find("[*] 4 is not initialized: This version of Skyvane has expired. Do you want to "
                            "visit the Skyvane Web site\\n to download the latest version?["),
            std::string::npos)
            << log.Text();
    }
    {
        // Nothing is loaded here. All keys have built-in texts, yet they are reported, so
        // "initialized" means supplied by the file.
        StringTable table;
        LogCapture log;
        table.CheckStrings();
        size_t missing = 0;
        for (const auto& line : log.Lines())
            missing += line.find(" is not initialized: ") != std::string::npos;
        EXPECT_EQ(missing, Quenta::client::L10N_KEY_COUNT);
        EXPECT_EQ(log.Count("Downloader string reader initialized successfully"), 0u);
    }
}

TEST(DLStringReader, AFailedLoadKeepsTheTextsSuppliedBeforeTheError) {
    TempDir dir;
    LogCapture log;
    StringTable table;
    // The document breaks off after two good elements. Load returns false, but keys 0 and 1
    // already hold their new texts, so elements take effect as they are read and are not rolled
    // back.
    EXPECT_FALSE(LoadFrom(table, dir, Document(Element(0, "Caption") + Element(1, "Stop") + "<broken")));
    EXPECT_EQ(*table.GetString(0), u"Caption");
    EXPECT_EQ(*table.GetString(1), u"Stop");
    // Key 2 was not reached and must equal the text of an untouched table.
    EXPECT_EQ(*table.GetString(2), *StringTable().GetString(2));

    std::filesystem::remove(dir.path() / "dlstr.xml");
    // Declared after dir, so it is destroyed first and the working folder is left before the
    // TempDir goes.
    skvtest::ScopedCurrentDirectory cwd(dir.path());
    StringTable fresh;
    EXPECT_FALSE(fresh.Load(DLStringReader::kFileName));
    EXPECT_TRUE(log.Has("XmlParser::Read() PreRead Error: 2"));
}

TEST(DLStringReader, BuiltInTable) {
    StringTable table;
    // A key outside the table gives null, so callers with an unchecked key must test the pointer.
    // The loop below needs text for all keys under L10N_KEY_COUNT, which therefore cannot exceed
    // 16.
    EXPECT_EQ(table.GetString(16), nullptr);
    for (uint32_t key = 0; key < Quenta::client::L10N_KEY_COUNT; ++key) {
        ASSERT_NE(table.GetString(key), nullptr) << key;
        EXPECT_FALSE(table.GetString(key)->empty()) << key;
    }
    const std::u16string& expired = *table.GetString(Quenta::client::L10N_MSG_EXPIRED);
    EXPECT_NE(expired.find(u"Web site\n "), std::u16string::npos);  // its second line starts with a space
    // The addresses are compared, not the contents, to show that both calls return the same
    // object.
    EXPECT_EQ(&DLStringReader::GetInstance(), &DLStringReader::GetInstance());
}

}  // namespace
