// The XML reading layer: chunking, text collection, byte sources, errors, attribute look-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/XmlParser.h"
#include "platform/LastError.h"
#include "platform/Text.h"
#include "support/ProcessRunner.h"
#include "support/TestSupport.h"

using skvtest::LogCapture;
using skvtest::TempDir;

namespace {

// Every event as one readable line.
class Recorder : public IXmlOutput {
public:
    bool OnStartElement(const char16_t* name, const char16_t** attributes) override {
        std::string line = "start " + platform::Utf16ToUtf8(name);
        for (const char16_t** at = attributes; *at; at += 2) {
            line += " " + platform::Utf16ToUtf8(at[0]) + "=" + platform::Utf16ToUtf8(at[1]);
        }
        events.push_back(line);
        return refuse.empty() || refuse != platform::Utf16ToUtf8(name);
    }
    bool OnEndElement(const char16_t* name) override {
        events.push_back("end " + platform::Utf16ToUtf8(name));
        return true;
    }
    bool OnText(const char16_t* text, size_t length) override {
        events.push_back("text [" + platform::Utf16ToUtf8(std::u16string_view(text, length)) + "]");
        wideTexts.emplace_back(text, length);
        return true;
    }
    std::vector<std::string> events;
    std::vector<std::u16string> wideTexts;
    std::string refuse;  // an element name whose start is refused
};

// A real file source that records the size of every read, or fails from a given read on.
class ObservedProvider : public DefaultXmlBufferProvider {
public:
    using DefaultXmlBufferProvider::DefaultXmlBufferProvider;
    bool ReadBuffer(void* buffer, uint32_t size, uint32_t& bytesRead) override {
        if (reads.size() == failAt) {
            reads.push_back(~0u);
            platform::SetLastError(30);
            return false;
        }
        bool ok = DefaultXmlBufferProvider::ReadBuffer(buffer, size, bytesRead);
        reads.push_back(bytesRead);
        return ok;
    }
    std::vector<uint32_t> reads;
    size_t failAt = ~size_t(0);
};

std::u16string WriteDoc(const TempDir& dir, const std::string& name, const std::string& bytes,
                        bool scrambled = false) {
    std::string content = bytes;
    if (scrambled) ScrambleBytes(content.data(), content.size());
    skvtest::WriteFile(dir.path() / name, content);
    return platform::Utf8ToUtf16((dir.path() / name).string());
}

// "<r><t>" + text + "</t></r>" with text padded by 'a's in front so that the document has size bytes.
std::string PaddedDoc(size_t size, const std::string& tail, std::string* text) {
    const std::string head = "<r><t>", foot = "</t></r>";
    *text = std::string(size - head.size() - foot.size() - tail.size(), 'a') + tail;
    return head + *text + foot;
}

std::vector<std::string> WholeDocEvents(const std::string& text) {
    return {"start r", "start t", "text [" + text + "]", "end t", "text []", "end r"};
}

TEST(XmlChunks, DocumentsAroundTheChunkBoundaryGiveTheEventsOfTheWholeDocument) {
    struct Case {
        const char* what;
        size_t size;
        std::string tail;  // placed so that it ends 2 bytes after the boundary, unless the size is exact
        std::vector<uint32_t> reads;
    };
    const std::string euro = "\xE2\x82\xAC", clef = "\xF0\x9D\x84\x9E";  // 3 and 4 UTF-8 bytes
    const Case cases[] = {
        {"exactly one chunk: an empty final chunk follows", 4096, "", {4096, 0}},
        {"exactly two chunks", 8192, "", {4096, 4096, 0}},
        {"one byte short of a chunk", 4095, "", {4095}},
        {"a 3-byte character across the boundary", 4096 + 1 + 8, euro, {4096, 9}},
        {"a surrogate pair's character across the boundary", 4096 + 2 + 8, clef, {4096, 10}},
        {"text across the boundary", 5000, "end of text", {4096, 904}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        const std::string doc = PaddedDoc(c.size, c.tail, &text);
        ASSERT_EQ(doc.size(), c.size);
        ObservedProvider provider(WriteDoc(dir, "doc.xml", doc));
        Recorder out;
        EXPECT_TRUE(XmlParser::Read(provider, out));
        EXPECT_EQ(out.events, WholeDocEvents(text));
        EXPECT_EQ(provider.reads, c.reads);
        // The same bytes from memory: what the fuzz targets read stands for the file.
        MemoryXmlBufferProvider memory(doc);
        Recorder fromMemory;
        EXPECT_TRUE(XmlParser::Read(memory, fromMemory));
        EXPECT_EQ(fromMemory.events, out.events);
    }
}

TEST(XmlChunks, MultiByteCharactersReachTheReaderAsUtf16) {
    TempDir dir;
    std::string text;
    const std::string doc = PaddedDoc(4096 + 2 + 8, "\xF0\x9D\x84\x9E", &text);
    DefaultXmlBufferProvider provider(WriteDoc(dir, "doc.xml", doc));
    Recorder out;
    ASSERT_TRUE(XmlParser::Read(provider, out));
    EXPECT_EQ(out.wideTexts.at(0), std::u16string(text.size() - 4, u'a') + u"\U0001D11E");
}

TEST(XmlText, EachElementGetsItsOwnTextOnceBeforeItsEnd) {
    struct Case {
        const char* doc;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        // Text before a child belongs to nobody once the child starts; text after it is never collected.
        {"<a>x<b>y</b>z</a>", {"start a", "start b", "text [y]", "end b", "text []", "end a"}},
        {"<a>  spaced \n </a>", {"start a", "text [  spaced \n ]", "end a"}},
        {"<a/>", {"start a", "text []", "end a"}},
        // Pieces from entities, character references, CDATA and lines are joined.
        {"<a>1&amp;2&#x20AC;<![CDATA[<3>]]>\n4</a>", {"start a", "text [1&2\xE2\x82\xAC<3>\n4]", "end a"}},
        {"<a k='v' K=\"w\">t</a>", {"start a k=v K=w", "text [t]", "end a"}},
        {"<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>", {"start a", "text [\xC3\xA9]", "end a"}},
    };
    TempDir dir;
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        DefaultXmlBufferProvider provider(WriteDoc(dir, "doc.xml", c.doc));
        Recorder out;
        EXPECT_TRUE(XmlParser::Read(provider, out));
        EXPECT_EQ(out.events, c.events);
    }
    EXPECT_TRUE(log.Lines().empty());
}

TEST(XmlText, Utf16DocumentsAreRead) {
    TempDir dir;
    std::string doc = "\xFF\xFE";  // UTF-16LE byte-order mark
    for (char c : std::string("<a n='\x01'>t</a>")) doc += std::string{c == '\x01' ? '\xE9' : c, '\0'};
    DefaultXmlBufferProvider provider(WriteDoc(dir, "doc.xml", doc));
    Recorder out;
    ASSERT_TRUE(XmlParser::Read(provider, out));
    EXPECT_EQ(out.events, (std::vector<std::string>{"start a n=\xC3\xA9", "text [t]", "end a"}));
}

TEST(XmlSources, ScrambledAndPlainSourcesReadOnlyTheirOwnForm) {
    const std::string doc = "<cfg><item>value</item></cfg>";
    TempDir dir;
    const std::u16string plain = WriteDoc(dir, "plain.xml", doc);
    const std::u16string scrambled = WriteDoc(dir, "scrambled.xml", doc, true);
    Recorder fromPlain, fromScrambled;
    DefaultXmlBufferProvider plainSource(plain);
    XOrEncryptBufferProvider scrambledSource(scrambled);
    ASSERT_TRUE(XmlParser::Read(plainSource, fromPlain));
    ASSERT_TRUE(XmlParser::Read(scrambledSource, fromScrambled));
    EXPECT_EQ(fromScrambled.events, fromPlain.events);

    LogCapture log;
    Recorder crossed1, crossed2;
    DefaultXmlBufferProvider scrambledAsPlain(scrambled);
    XOrEncryptBufferProvider plainAsScrambled(plain);
    EXPECT_FALSE(XmlParser::Read(scrambledAsPlain, crossed1));
    EXPECT_FALSE(XmlParser::Read(plainAsScrambled, crossed2));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_NE(line.find("[*] XmlParser::Read() Error: 0x"), std::string::npos) << line;
    }
}

TEST(XmlSources, ProviderOperations) {
    TempDir dir;
    const std::string bytes = "0123456789";
    DefaultXmlBufferProvider file(WriteDoc(dir, "doc.xml", bytes));
    MemoryXmlBufferProvider memory(bytes);
    IXmlBufferProvider* const providers[] = {&file, &memory};
    for (IXmlBufferProvider* provider : providers) {
        SCOPED_TRACE(provider == &file ? "file" : "memory");
        char buffer[16] = {};
        uint32_t count = 5;
        EXPECT_EQ(provider->GetSize(), 0u);
        EXPECT_FALSE(provider->Seek(0));
        EXPECT_FALSE(provider->ReadBuffer(buffer, sizeof buffer, count));
        EXPECT_EQ(count, 0u);
        ASSERT_TRUE(provider->PreRead());
        EXPECT_EQ(provider->GetSize(), 10u);
        ASSERT_TRUE(provider->Seek(7));
        ASSERT_TRUE(provider->ReadBuffer(buffer, 8, count));
        EXPECT_EQ(std::string(buffer, count), "789");
        ASSERT_TRUE(provider->ReadBuffer(buffer, 8, count));
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(provider->Seek(-1));
        EXPECT_EQ(platform::GetLastError(), 131u);
        ASSERT_TRUE(provider->Seek(20));  // past the end: nothing to read
        ASSERT_TRUE(provider->ReadBuffer(buffer, 8, count));
        EXPECT_EQ(count, 0u);
        // Opening again starts over.
        ASSERT_TRUE(provider->PreRead());
        ASSERT_TRUE(provider->ReadBuffer(buffer, 4, count));
        EXPECT_EQ(std::string(buffer, count), "0123");
        provider->PostRead();
        EXPECT_EQ(provider->GetSize(), 0u);
    }
}

TEST(XmlErrors, BadInputFailsWithTheErrorLine) {
    std::string laughs = "<?xml version='1.0'?><!DOCTYPE l [<!ENTITY l0 'haha'>";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " '";
        for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "'>";
    }
    laughs += "]><l>&l9;</l>";
    // A small file whose text grows past the text cap through an entity; expat's own amplification
    // limit starts only at 8 MiB.
    std::string grown = "<!DOCTYPE a [<!ENTITY x '" + std::string(4096, 'x') + "'>]><a>";
    for (size_t i = 0; i <= XmlParser::kMaxTextBytes / 4096; ++i) grown += "&x;";
    grown += "</a>";
    struct Case {
        const char* what;
        std::string doc;
        std::string message;
    };
    const Case cases[] = {
        {"empty file", "", "XmlParser::Read() Error: 0x3"},
        {"only white space", "  \n", "XmlParser::Read() Error: 0x3"},
        {"truncated", "<a><b>text", "XmlParser::Read() Error: 0x3"},
        {"mismatched tags", "<a><b></a>", "XmlParser::Read() Error: 0x7"},
        {"invalid UTF-8", "<a>\xC3\x28</a>", "XmlParser::Read() Error: 0x4"},
        {"unknown encoding", "<?xml version='1.0' encoding='x-none'?><a/>", "XmlParser::Read() Error: 0x12"},
        {"entity expansion", laughs, "XmlParser::Read() Error: 0x2b"},
        {"text beyond the limit", grown, "XmlParser::Read() Error: 0x23"},
        {"source beyond the limit", "<a>" + std::string(XmlParser::kMaxSourceBytes, 'x') + "</a>",
         "XmlParser::Read() Size Error: 223"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        DefaultXmlBufferProvider provider(WriteDoc(dir, "doc.xml", c.doc));
        Recorder out;
        EXPECT_FALSE(XmlParser::Read(provider, out));
        EXPECT_EQ(log.Count(c.message), 1u);
        EXPECT_EQ(log.Lines().size(), 1u);
    }
}

TEST(XmlErrors, TextCapHoldsExactlyAtItsEdge) {
    // The text grows through an entity, since a source of this size would be refused first.
    const std::string head = "<!DOCTYPE a [<!ENTITY x '" + std::string(4096, 'x') + "'>]><a>";
    std::string references;
    for (size_t i = 0; i < XmlParser::kMaxTextBytes / 4096; ++i) references += "&x;";
    struct Case {
        const char* what;
        const char* tail;
        bool read;
    };
    const Case cases[] = {{"exactly the cap", "", true}, {"one byte more", "y", false}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        DefaultXmlBufferProvider provider(WriteDoc(dir, "doc.xml", head + references + c.tail + "</a>"));
        Recorder out;
        EXPECT_EQ(XmlParser::Read(provider, out), c.read);
        EXPECT_EQ(log.Count("XmlParser::Read() Error: 0x23"), c.read ? 0u : 1u);
    }
}

// A source that claims to be empty: only counting what is read can stop it.
class UnsizedProvider : public DefaultXmlBufferProvider {
public:
    using DefaultXmlBufferProvider::DefaultXmlBufferProvider;
    uint32_t GetSize() override { return 0; }
};

TEST(XmlErrors, SourceSizeCapHoldsAtItsEdgeAndWithoutATrueSize) {
    TempDir dir;
    std::string text;
    const std::string whole = PaddedDoc(XmlParser::kMaxSourceBytes, "", &text);
    {
        LogCapture log;
        DefaultXmlBufferProvider provider(WriteDoc(dir, "edge.xml", whole));
        Recorder out;
        EXPECT_TRUE(XmlParser::Read(provider, out));
        EXPECT_EQ(out.events, WholeDocEvents(text));
        EXPECT_TRUE(log.Lines().empty());
    }
    const std::u16string over =
        WriteDoc(dir, "over.xml", PaddedDoc(XmlParser::kMaxSourceBytes + 1, "", &text));
    {
        LogCapture log;
        DefaultXmlBufferProvider provider(over);
        Recorder out;
        EXPECT_FALSE(XmlParser::Read(provider, out));
        EXPECT_TRUE(out.events.empty());  // refused before parsing
        EXPECT_EQ(log.Count("XmlParser::Read() Size Error: 223"), 1u);
    }
    {
        LogCapture log;
        UnsizedProvider provider(over);
        Recorder out;
        EXPECT_FALSE(XmlParser::Read(provider, out));
        EXPECT_EQ(log.Count("XmlParser::Read() Size Error: 223"), 1u);
        EXPECT_EQ(log.Lines().size(), 1u);
    }
}

TEST(XmlErrors, MissingOrUnreadableSourceFailsBeforeAnyEvent) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir.path() / "fifo.xml").c_str(), 0600), 0);
    struct Case {
        std::u16string path;
        std::string message;
    };
    const Case cases[] = {
        {platform::Utf8ToUtf16((dir.path() / "missing.xml").string()), "XmlParser::Read() PreRead Error: 2"},
        {platform::Utf8ToUtf16(dir.str()), "XmlParser::Read() PreRead Error: 5"},
        {platform::Utf8ToUtf16((dir.path() / "fifo.xml").string()), "XmlParser::Read() PreRead Error: 5"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        XOrEncryptBufferProvider provider(c.path);
        Recorder out;
        EXPECT_FALSE(XmlParser::Read(provider, out));
        EXPECT_TRUE(out.events.empty());
        EXPECT_EQ(log.Count(c.message), 1u);
    }
}

TEST(XmlErrors, RefusedStartStopsTheParseWithTheAbortedCode) {
    TempDir dir;
    LogCapture log;
    DefaultXmlBufferProvider provider(WriteDoc(dir, "doc.xml", "<a><b/><c>t</c></a>"));
    Recorder out;
    out.refuse = "b";
    EXPECT_FALSE(XmlParser::Read(provider, out));
    EXPECT_EQ(out.events, (std::vector<std::string>{"start a", "start b"}));
    EXPECT_EQ(log.Count("XmlParser::Read() Error: 0x23"), 1u);
}

TEST(XmlErrors, AFailingReadCountsOnlyWhenTheDocumentWasAlreadyWhole) {
    TempDir dir;
    std::string text;
    const std::string doc = PaddedDoc(8192, "", &text);
    const std::u16string path = WriteDoc(dir, "doc.xml", doc);
    {
        LogCapture log;
        ObservedProvider provider(path);
        provider.failAt = 1;  // after the first chunk: the document is cut short
        Recorder out;
        EXPECT_FALSE(XmlParser::Read(provider, out));
        EXPECT_EQ(log.Count("XmlParser::Read() ReadBuffer Error: 30"), 1u);
        EXPECT_EQ(log.Count("XmlParser::Read() Error: 0x3"), 1u);
    }
    {
        LogCapture log;
        ObservedProvider provider(path);
        provider.failAt = 2;  // instead of the final empty read: everything was already there
        Recorder out;
        EXPECT_TRUE(XmlParser::Read(provider, out));
        EXPECT_EQ(out.events, WholeDocEvents(text));
        EXPECT_EQ(log.Count("XmlParser::Read() ReadBuffer Error: 30"), 1u);
    }
}

TEST(XmlAttributes, LookUpIgnoresTheCaseOfTheName) {
    const char16_t* attributes[] = {u"name", u"first", u"Path", u"", u"NAME", u"second", nullptr};
    struct Case {
        std::u16string name;
        std::u16string value;
    };
    const Case cases[] = {
        {u"name", u"first"}, {u"NAME", u"first"}, {u"path", u""}, {u"missing", u""}, {u"nam", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(GetAttribute(attributes, c.name), c.value);
    const char16_t* none[] = {nullptr};
    EXPECT_EQ(GetAttribute(none, u"name"), u"");
}

TEST(ScrambleTool, ScramblesBothWaysAndNeverLeavesAHalfWrittenFile) {
    TempDir dir;
    const std::string doc = "<cfg><item>value</item></cfg>";
    skvtest::WriteFile(dir.path() / "plain.xml", doc);
    const std::string tool = skvtest::BuiltProgram("skv-scramble");

    auto run = [&](std::vector<std::string> args) { return skvtest::RunProcess(tool, args, dir.str()); };
    ASSERT_EQ(run({"plain.xml", "DLConfig.xml"}).exitCode, 0);
    XOrEncryptBufferProvider scrambled(platform::Utf8ToUtf16((dir.path() / "DLConfig.xml").string()));
    Recorder out;
    EXPECT_TRUE(XmlParser::Read(scrambled, out));
    EXPECT_EQ(out.events.size(), 6u);

    ASSERT_EQ(run({"DLConfig.xml", "DLConfig.xml"}).exitCode, 0);  // in place, back to plain
    EXPECT_EQ(skvtest::ReadFile(dir.path() / "DLConfig.xml"), doc);

    const auto missing = run({"absent.xml", "DLConfig.xml"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("absent.xml (error 2)"), std::string::npos) << missing.output;
    EXPECT_EQ(skvtest::ReadFile(dir.path() / "DLConfig.xml"), doc);
    EXPECT_EQ(run({"--help"}).exitCode, 0);
    EXPECT_EQ(run({"only-one"}).exitCode, 2);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 2u);  // no temporary file left behind
}

}  // namespace
