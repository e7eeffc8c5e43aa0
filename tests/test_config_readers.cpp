// The readers of the launcher's data files: "DLConfig.xml", version information, the scanner's
// "config.xml" and the key-value repositories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Downloader/ManageConfig.h"
#include "common/KeyValueRepository.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "support/ScopedCurrentDirectory.h"
#include "support/TestSupport.h"

using skvtest::LogCapture;
using skvtest::TempDir;

namespace {

std::string Narrow(const std::u16string& text) {
    return platform::Utf16ToUtf8(text);
}

// content is taken by value because ScrambleBytes works in place: the caller's document stays
// readable for the next use. With scrambled false the file is stored plain, which some tests do on
// purpose to make a scrambled reader fail.
void WriteData(const TempDir& dir, const std::string& name, std::string content, bool scrambled) {
    if (scrambled) ScrambleBytes(content.data(), content.size());
    skvtest::WriteFile(dir.path() / name, content);
}

// The log's messages; an expat error whose code depends on the scramble key reads "<expat error>".
std::vector<std::string> Messages(const LogCapture& log) {
    std::vector<std::string> messages;
    for (const auto& line : log.Lines()) messages.push_back(LogCapture::Message(line));
    return messages;
}

const std::string kAnyExpatError = "<expat error>";

// Compares line by line and needs equal counts, so an extra log line fails as much as a missing
// one. kAnyExpatError in expected stands for any line with the parser's error prefix, whatever
// code follows it.
bool MessagesMatch(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    if (actual.size() != expected.size()) return false;
    for (size_t i = 0; i < actual.size(); ++i) {
        const bool any = expected[i] == kAnyExpatError;
        if (any ? actual[i].rfind("XmlParser::Read() Error: 0x", 0) != 0 : actual[i] != expected[i])
            return false;
    }
    return true;
}

// ---- DownloaderConfig ----

const char* kFullConfig = R"(<?xml version="1.0" encoding="utf-8"?>
<launcher>
  <servers>
    <TDWServerURL>https://tdw.example/au</TDWServerURL>
    <SkyvaneServerURL>
  https://pkg.example/skv/ </SkyvaneServerURL>
    <SkyvaneWebsiteURL>https://www.example/skyvane</SkyvaneWebsiteURL>
    <QLXURL>https://qlx.example/report</QLXURL>
  </servers>
  <deep><deeper><SkyvanePath>./Skyvane</SkyvanePath></deeper></deep>
  <ModulePath>Skyvane/../Modules/</ModulePath>
  <BackupPath></BackupPath>
  <TDWLibraryPath>/opt/tdw</TDWLibraryPath>
  <PackageFileName>SkyvanePackage.exe</PackageFileName>
  <PackageVersionFile>first.xml</PackageVersionFile>
  <PackageVersionFile>version.xml</PackageVersionFile>
  <VID>vid-1</VID>
  <migrateVID>true</migrateVID>
  <skipped>ignored</skipped>
  <Components>
    <Component name="Quarra" required="TRUE" doUpdate="maybe"/>
    <Component NAME="Dresk" Required="false" DOUPDATE="True"/>
    <Component name="NoUpdateFlag" required="true"/>
    <Component name="" required="true" doUpdate="true"/>
    <Component name="Quarra" required="no" doUpdate="no"/>
  </Components>
</launcher>
)";

// The document is written to catch the rules of the reader: attribute names and values in mixed
// case, a value that is neither true nor false, a setting given twice, incomplete components,
// relative paths, an empty path and a line break inside a URL.
TEST(DownloaderConfig, ReadsEverySettingAndLogsThemInOrder) {
    TempDir dir;
    WriteData(dir, "DLConfig.xml", kFullConfig, true);
    skvtest::ScopedCurrentDirectory cwd(dir.path());
    // Asked of the system after the change of folder and not taken from dir, since the reported
    // name can differ from the one used, for example behind a symbolic link.
    const std::string here = Narrow(platform::GetCurrentDirectory());
    LogCapture log;
    DownloaderConfig config;
    config.scrambledConfig = 1;
    ASSERT_TRUE(config.LoadConfig());

    // Relative paths are made absolute against the current folder: ./Skyvane becomes here +
    // /Skyvane, and Skyvane/../Modules/ loses its first two steps but keeps the closing slash. The
    // empty BackupPath stays empty and does not turn into the current folder.
    EXPECT_EQ(Narrow(config.SkyvanePath), here + "/Skyvane");
    EXPECT_EQ(Narrow(config.ModulePath), here + "/Modules/");
    EXPECT_EQ(config.BackupPath, u"");
    EXPECT_EQ(config.TDWLibraryPath, u"/opt/tdw");
    EXPECT_EQ(config.SkyvaneServerURL, u"\n  https://pkg.example/skv/ ");
    // The element occurs twice, with first.xml before version.xml: the later one wins.
    EXPECT_EQ(config.PackageVersionFile, u"version.xml");
    EXPECT_EQ(config.packageUrl, u"");
    ASSERT_EQ(config.components.size(), 3u);
    // Five Component elements give three entries: the one without doUpdate and the one with an
    // empty name are left out, and the second Quarra is kept beside the first. Only true, in any
    // case, counts as 1, so maybe and no both become 0.
    const std::vector<std::tuple<std::u16string, uint32_t, uint32_t>> components = {
        {u"Quarra", 1, 0}, {u"Dresk", 0, 1}, {u"Quarra", 0, 0}};
    for (size_t i = 0; i < components.size(); ++i) {
        EXPECT_EQ(
            std::tie(config.components[i].name, config.components[i].required, config.components[i].doUpdate),
            components[i]);
    }

    // This is the order of logging, not of the document, and several labels differ from the
    // element names. SKVIniURL is derived: the server URL with the version file name put directly
    // behind it, trailing blank included.
    const std::vector<std::string> expected = {
        "CONFIG:TDWServerURL\thttps://tdw.example/au",
        "CONFIG:SKVWebsiteURL\thttps://www.example/skyvane",
        "CONFIG:SKVServerURL\t\\n  https://pkg.example/skv/ ",
        "CONFIG:QLXURL\thttps://qlx.example/report",
        "CONFIG:VID\tvid-1",
        "CONFIG:migrateVID\ttrue",
        "CONFIG:SKVIniURL\t\t\\n  https://pkg.example/skv/ version.xml",
        "CONFIG:TDWLibPath\t/opt/tdw",
        "CONFIG:SKVMainPath\t" + here + "/Skyvane",
        "CONFIG:SKVModulePath\t" + here + "/Modules/",
        "CONFIG:SKVBackupPath\t",
        "CONFIG:SKVPackageFileName\tSkyvanePackage.exe",
        "CONFIG:SKVIniFileName\t\tversion.xml",
        "CONFIG:Quarra is \tREQUIRED,\tdon't update.",
        "CONFIG:Dresk is \toptional,\tDO UPDATE.",
        "CONFIG:Quarra is \toptional,\tdon't update.",
    };
    // A line break in a configured value is logged escaped: it cannot start a line of its own.
    const std::string text = log.Text();
    for (const std::string& message : expected) {
        // The mark before the message and the opening bracket of the source suffix behind it make
        // sure that the whole message is compared, not a part of it.
        EXPECT_NE(text.find("[.] " + message + "["), std::string::npos) << message;
    }
    // Each message has to start no earlier than the one before. A missing message gives npos, the
    // largest value, and would pass here, but the loop above has already reported it.
    size_t previous = 0;
    for (const std::string& message : expected) {
        const size_t at = text.find(message + "[");
        EXPECT_GE(at, previous) << "out of order: " << message;
        previous = at;
    }
}

TEST(DownloaderConfig, SettingsAreFoundAtAnyDepthUnderAnyRoot) {
    // The two documents share neither root nor depth yet must give the same fields. In the second,
    // /x/. is reduced to /x, and the lower-case vid is ignored because element names are matched
    // exactly.
    const std::string docs[] = {
        "<a><VID>v</VID><SkyvanePath>/x</SkyvanePath></a>",
        "<other><b><c><VID>v</VID></c></b><SkyvanePath>/x/.</SkyvanePath><vid>no</vid></other>",
    };
    for (const std::string& doc : docs) {
        TempDir dir;
        WriteData(dir, "DLConfig.xml", doc, false);
        skvtest::ScopedCurrentDirectory cwd(dir.path());
        DownloaderConfig config;  // scrambledConfig clear: the plain form
        ASSERT_TRUE(config.LoadConfig()) << doc;
        EXPECT_EQ(config.VID, u"v");
        EXPECT_EQ(config.SkyvanePath, u"/x");
    }
}

TEST(DownloaderConfig, AFailedReadLeavesEverySettingAsItWas) {
    TempDir dir;
    skvtest::ScopedCurrentDirectory cwd(dir.path());
    DownloaderConfig config;
    config.scrambledConfig = 1;
    // Known good values come first; every failing read below uses the same config, so a value that
    // leaked through would show.
    WriteData(dir, "DLConfig.xml",
              "<c><VID>good</VID><Component name='a' required='true' doUpdate='true'/></c>", true);
    ASSERT_TRUE(config.LoadConfig());

    struct Case {
        const char* what;
        std::string doc;
        bool scrambled;
        std::string message;
        std::string problem;
    };
    // The plain file fails because it is read as a scrambled one. The truncated file is the harder
    // case: VID and the component are complete and have been parsed before the missing end tag is
    // noticed, so the values may be taken over only after the whole document has been accepted.
    const Case cases[] = {
        {"stored plain", "<c><VID>bad</VID></c>", false, kAnyExpatError,
         "DLConfig.xml is not a scrambled data file (see skv-scramble)"},
        {"truncated", "<c><VID>bad</VID><Component name='b' required='true' doUpdate='true'/>", true,
         "XmlParser::Read() Error: 0x3", "DLConfig.xml: not well-formed XML: no element found at line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteData(dir, "DLConfig.xml", c.doc, c.scrambled);
        LogCapture log;
        EXPECT_FALSE(config.LoadConfig());
        EXPECT_TRUE(MessagesMatch(Messages(log), {c.message, "Data file unreadable: " + c.problem}));
        EXPECT_EQ(config.VID, u"good");
        ASSERT_EQ(config.components.size(), 1u);
        EXPECT_EQ(config.components[0].name, u"a");
    }
    // A file that is not there fails before any parsing and leaves one line, without the "Data
    // file unreadable" line that the other failures add.
    std::filesystem::remove(dir.path() / "DLConfig.xml");
    LogCapture log;
    EXPECT_FALSE(config.LoadConfig());
    EXPECT_EQ(Messages(log), std::vector<std::string>{"XmlParser::Read() PreRead Error: 2"});
}

TEST(DownloaderConfig, DerivedPaths) {
    DownloaderConfig config;
    config.SkyvanePath = u"/main";
    config.BackupPath = u"/backup";
    config.PackageVersionFile = u"version.xml";
    config.PackageFileName = u"package.exe";
    config.SkyvaneServerURL = u"https://pkg.example/dir/";
    // Local paths get a slash between folder and name, while the URL is joined as it is, so the
    // server URL has to bring its own closing slash.
    EXPECT_EQ(config.LocalVersionFilePath(), u"/main/version.xml");
    EXPECT_EQ(config.BackupVersionFilePath(), u"/backup/version.xml");
    EXPECT_EQ(config.BackupPackagePath(), u"/backup/package.exe");
    EXPECT_EQ(config.TempVersionFilePath(), u"/backup/version.xml.tmp");
    EXPECT_EQ(config.VersionInfoUrl(), u"https://pkg.example/dir/version.xml");
    std::vector<std::u16string> shared;
    // sharedFiles is an array of pointers closed by a null pointer, which ends the loop.
    for (auto at = config.sharedFiles; *at; ++at) shared.emplace_back(*at);
    EXPECT_EQ(shared, (std::vector<std::u16string>{u"libcurl.dll", u"libeay32.dll", u"ssleay32.dll"}));
}

// ---- SKVIniReader ----

struct Version {
    uint32_t major, minor, build;
    bool operator==(const Version&) const = default;
};

Version Of(const PackageVersionInfo& info) {
    return {info.major, info.minor, info.build};
}

// ParseVersion writes into an existing record, so each case gives the numbers before and after. A
// part absent from the text keeps its old value, a part that is present but unreadable becomes 0,
// and the result depends on the major number alone, which must be above 0.
TEST(SKVIniReader, ParseVersion) {
    struct Case {
        const char* text;
        Version before;
        bool result;
        Version after;
    };
    // Worked cases: 7 over 0.5.6 gives 7.5.6, but 7..3 over 0.9.9 gives 7.0.3, since the empty
    // middle part is present. A failed major number is stored and ends the work: 0.9.9 over 1.2.3
    // gives 0.2.3. -1 is stored as 0xFFFFFFFF, and 99999999999 is held at 0x7FFFFFFF.
    const Case cases[] = {
        {"7", {0, 5, 6}, true, {7, 5, 6}},
        {"7.1", {0, 0, 9}, true, {7, 1, 9}},
        {"7.1.1133-rc", {0, 0, 0}, true, {7, 1, 1133}},
        {"1.62", {0, 0, 0}, true, {1, 62, 0}},
        {" +3.4.5", {0, 0, 0}, true, {3, 4, 5}},
        {"7..3", {0, 9, 9}, true, {7, 0, 3}},
        {"2.x.5", {0, 9, 9}, true, {2, 0, 5}},
        {"99999999999.1.2", {0, 0, 0}, true, {0x7FFFFFFF, 1, 2}},
        {"0.9.9", {1, 2, 3}, false, {0, 2, 3}},
        {"-1.2.3", {0, 0, 0}, false, {0xFFFFFFFF, 0, 0}},
        {"abc", {5, 5, 5}, false, {0, 5, 5}},
        {"", {5, 5, 5}, false, {0, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        PackageVersionInfo record;
        record.major = c.before.major;
        record.minor = c.before.minor;
        record.build = c.before.build;
        EXPECT_EQ(SKVIniReader::ParseVersion(platform::Utf8ToUtf16(c.text), record), c.result);
        EXPECT_EQ(Of(record), c.after);
        EXPECT_EQ(log.Count("Error parsing Skyvane package major version number."), c.result ? 0u : 1u);
    }
}

// An element that is missing leaves its default and says nothing; one that is present but faulty
// is logged, and the read goes on. The exception is the minimal version: a bad one makes the whole
// read fail.
TEST(SKVIniReader, ReadsTheElementsAndLogsFaultyOnes) {
    struct Case {
        const char* what;
        std::string body;
        bool result;
        Version package, minimum;
        int64_t size;
        bool updateLauncher;
        std::vector<std::string> messages;
    };
    // updateLauncher starts as true and its text is compared exactly, so TRUE clears it, although
    // the attribute name is found in any case. In the last case the document says false, but the
    // failed read leaves the flag at true.
    const Case cases[] = {
        {"complete",
         "<info><p><packageVersion>1.63.1200</packageVersion></p><packageFilePath>/pkg/x.exe</"
         "packageFilePath>"
         "<packageLanguage>en</packageLanguage><packageSize>12345678901</packageSize>"
         "<programChannel>stable</programChannel>"
         "<updateLauncher MINIMALVERSION='1.50.1000'>true</updateLauncher></info>",
         true,
         {1, 63, 1200},
         {1, 50, 1000},
         12345678901,
         true,
         {}},
        {"no updateLauncher",
         "<i><packageVersion>1.62</packageVersion></i>",
         true,
         {1, 62, 0},
         {0, 0, 0},
         0,
         true,
         {}},
        {"updateLauncher in capitals clears the flag",
         "<i><updateLauncher>TRUE</updateLauncher></i>",
         true,
         {0, 0, 0},
         {0, 0, 0},
         0,
         false,
         {}},
        {"faulty elements only log",
         "<i><packageVersion>0.9.9</packageVersion><packageFilePath/><packageLanguage></packageLanguage>"
         "<packageSize>-1</packageSize><programChannel/></i>",
         true,
         {0, 0, 0},
         {0, 0, 0},
         -1,
         true,
         {"Error parsing Skyvane package major version number.",
          "Error parsing Skyvane package download path.", "Error parsing Skyvane package language.",
          "Error parsing Skyvane package download size.", "Error parsing Skyvane package Channel."}},
        {"a bad minimal version fails the read",
         "<i><packageVersion>2.0.1</packageVersion><updateLauncher "
         "minimalVersion='0.9.9'>false</updateLauncher>"
         "</i>",
         false,
         {1, 1, 1},
         {0, 0, 0},
         7,
         true,
         {"Error parsing Skyvane package major version number.", "XmlParser::Read() Error: 0x23"}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        skvtest::WriteFile(dir.path() / "version.xml", c.body);
        SKVIniReader reader;
        if (!c.result) {  // a failed read keeps what an earlier one gave
            reader.package.major = reader.package.minor = reader.package.build = 1;
            reader.packageSize = 7;
        }
        LogCapture log;
        EXPECT_EQ(reader.Load(platform::Utf8ToUtf16((dir.path() / "version.xml").string())), c.result);
        EXPECT_EQ(Of(reader.package), c.package);
        EXPECT_EQ(Of(reader.minimum), c.minimum);
        EXPECT_EQ(reader.packageSize, c.size);
        EXPECT_EQ(reader.updateLauncher, c.updateLauncher);
        std::vector<std::string> expected = c.messages;
        // A failed read ends with one more line, which names the file; it has to come after the
        // lines of the reader and the parser.
        if (!c.result)
            expected.push_back("Data file unreadable: " + (dir.path() / "version.xml").string() +
                               ": content refused (see the lines before)");
        EXPECT_EQ(Messages(log), expected);
    }
}

TEST(SKVIniReader, StringFieldsAndVersionOrder) {
    TempDir dir;
    skvtest::WriteFile(dir.path() / "v.xml",
                       "<i><packageFilePath> /a b </packageFilePath><packageLanguage>de</packageLanguage>"
                       "<programChannel>beta</programChannel></i>");
    SKVIniReader reader;
    ASSERT_TRUE(reader.Load(platform::Utf8ToUtf16((dir.path() / "v.xml").string())));
    EXPECT_EQ(reader.packageFilePath, u" /a b ");
    EXPECT_EQ(reader.package.language, u"de");
    EXPECT_EQ(reader.package.channel, u"beta");

    // low and high differ in the middle: 62 is below 100 as a number, though as text 100 would
    // sort first. low and same differ in language and channel only and count as equal.
    PackageVersionInfo low{1, 62, 1133, u"en", u"x"}, high{1, 100, 0, u"de", u"y"},
        same{1, 62, 1133, u"", u""};
    PackageVersionInfo huge{0x80000000u, 0, 0, u"", u""};
    EXPECT_LT(CompareVersions(low, high), 0);
    EXPECT_GT(CompareVersions(high, low), 0);
    EXPECT_EQ(CompareVersions(low, same), 0);
    EXPECT_GT(CompareVersions(huge, high), 0);  // unsigned order
}

// ---- SkyvaneConfigReader ----

TEST(SkyvaneConfigReader, ExpandFirstVariable) {
    // The environment belongs to the whole process, so the test sets both states itself and does
    // not depend on what another test left.
    skvtest::SetEnv("SKVTEST_FOLDER", "/srv/patterns");
    skvtest::UnsetEnv("SKVTEST_UNSET");
    struct Case {
        std::u16string text;
        bool result;
        std::u16string after;
    };
    // Only the first name between two percent signs is replaced, and a second one stays as text.
    // Without a closing sign, with an empty name or with an unset variable the result is false and
    // the text is unchanged.
    const Case cases[] = {
        {u"%SKVTEST_FOLDER%/sub", true, u"/srv/patterns/sub"},
        {u"x%SKVTEST_FOLDER%y%SKVTEST_FOLDER%z", true, u"x/srv/patternsy%SKVTEST_FOLDER%z"},
        {u"%SKVTEST_UNSET%/sub", false, u"%SKVTEST_UNSET%/sub"},
        {u"no variable", false, u"no variable"},
        {u"trailing %", false, u"trailing %"},
        {u"%SKVTEST_FOLDER", false, u"%SKVTEST_FOLDER"},
        {u"%%", false, u"%%"},
    };
    for (const Case& c : cases) {
        std::u16string text = c.text;
        EXPECT_EQ(SkyvaneConfigReader::ExpandFirstVariable(text), c.result) << Narrow(c.text);
        EXPECT_EQ(text, c.after);
    }
}

TEST(SkyvaneConfigReader, PatternFolderAndFilterModule) {
    skvtest::SetEnv("SKVTEST_FOLDER", "/srv/patterns");
    skvtest::UnsetEnv("SKVTEST_UNSET");
    struct Case {
        const char* what;
        std::string doc;
        std::u16string pattern;
        bool enabled;
        std::u16string server;
    };
    const std::string dirs = "<configuration><workingdirectories>";
    // Element, attribute and module names match in any case, but the text of enable must be
    // exactly true, so TRUE leaves the filter off. A folder that is not absolute is put behind
    // /main: pat gives /main/pat, and an unset variable stays as text and gives
    // /main/%SKVTEST_UNSET%/p. With no folder entry, /main itself is used.
    const Case cases[] = {
        {"variable with an absolute value",
         dirs + "<directory name='PATTERN' path='%SKVTEST_FOLDER%/p'/>"
                "</workingdirectories></configuration>",
         u"/srv/patterns/p", false, u""},
        {"unset variable",
         dirs + "<directory name='pattern' path='%SKVTEST_UNSET%/p'/></workingdirectories>"
                "</configuration>",
         u"/main/%SKVTEST_UNSET%/p", false, u""},
        {"relative folder, last one wins",
         dirs + "<directory name='pattern' path='first'/><directory "
                "name='log' path='log'/><directory name='pattern' Path='pat'/>"
                "</workingdirectories></configuration>",
         u"/main/pat", false, u""},
        {"colon means absolute",
         dirs + "<directory name='pattern' path='C:\\pat'/></workingdirectories>"
                "</configuration>",
         u"C:\\pat", false, u""},
        {"no directory", "<configuration/>", u"/main", false, u""},
        {"filter module in any case, text exact",
         "<CONFIGURATION><Modules><module name='NIMBRA'><enable>TRUE</enable><server>https://n/ </server>"
         "</module></Modules></CONFIGURATION>",
         u"/main", false, u"https://n/ "},
        {"enable at any depth inside the module",
         "<configuration><modules><module name='Nimbra'><settings><enable>true</enable></settings></module>"
         "</modules></configuration>",
         u"/main", true, u""},
        {"enable outside the module, or in another module, is ignored",
         "<configuration><enable>true</enable><modules><module name='Other'><enable>true</enable>"
         "<server>x</server></module><module name='Nimbra'/></modules><server>y</server></configuration>",
         u"/main", false, u""},
        {"another root matches nothing",
         "<config><modules><module name='Nimbra'><enable>true</enable></module></modules>"
         "<workingdirectories><directory name='pattern' path='p'/></workingdirectories></config>",
         u"/main", false, u""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteData(dir, "config.xml", c.doc, true);
        SkyvaneConfigReader reader;
        reader.scrambled = 1;
        ASSERT_TRUE(reader.Load(platform::Utf8ToUtf16((dir.path() / "config.xml").string()), u"/main"));
        EXPECT_EQ(reader.patternFolder, c.pattern);
        EXPECT_EQ(reader.nimbraEnabled, c.enabled);
        EXPECT_EQ(reader.nimbraServer, c.server);
    }
}

TEST(SkyvaneConfigReader, AFailedReadKeepsTheFieldsAndTheNextReadStartsClean) {
    TempDir dir;
    const std::u16string path = platform::Utf8ToUtf16((dir.path() / "config.xml").string());
    // One reader serves all three reads, since the test is about what one read leaves for the
    // next.
    SkyvaneConfigReader reader;
    reader.scrambled = 1;
    WriteData(dir, "config.xml",
              "<configuration><modules><module name='Nimbra'><enable>true</enable><server>s</server></module>"
              "</modules></configuration>",
              true);
    ASSERT_TRUE(reader.Load(path, u"/main"));

    LogCapture log;
    WriteData(dir, "config.xml", "<configuration><modules><module name='Nimbra'><server>bad</server>", false);
    EXPECT_FALSE(reader.Load(path, u"/other"));
    EXPECT_EQ(log.Lines().size(), 2u) << "the parser's line and the one naming the file";
    // Still /main: the folder passed to the failed read is not taken over either.
    EXPECT_EQ(reader.patternFolder, u"/main");
    EXPECT_TRUE(reader.nimbraEnabled);
    EXPECT_EQ(reader.nimbraServer, u"s");

    // The cut-off read left elements open; the next one must not inherit them.
    WriteData(dir, "config.xml",
              "<configuration><modules><module name='nimbra'><server>t</server></module>"
              "</modules></configuration>",
              false);
    reader.scrambled = 0;
    ASSERT_TRUE(reader.Load(path, u"/other"));
    EXPECT_EQ(reader.nimbraServer, u"t");
}

// ---- Key-value repositories ----

std::vector<std::pair<std::u16string, std::u16string>> Entries(IKeyValueRepository& repository) {
    std::vector<std::pair<std::u16string, std::u16string>> entries;
    std::u16string key, value;
    for (bool more = repository.GetFirst(key, value); more; more = repository.GetNext(key, value)) {
        entries.emplace_back(key, value);
    }
    return entries;
}

// One document for both forms, with each thing the reader has to pass over or settle: an attribute
// and text on the root, names that differ only in case, a repeated name, an empty element and a
// nested one.
const char* kRepository =
    "<repository note='ignored'>root text"
    "<ProxyServerList> host:8080 </ProxyServerList>"
    "<proxyserverlist>lower</proxyserverlist>"
    "<ProxyUsername>first</ProxyUsername><ProxyUsername>second</ProxyUsername>"
    "<ProxyPassword/>"
    "<Group><Nested>ignored</Nested></Group>"
    "</repository>";

TEST(KeyValueRepository, ChildrenOfTheRootAreTheEntries) {
    // Sorted by key with capitals first, which is why proxyserverlist comes last and is an entry
    // of its own. The repeated ProxyUsername keeps its last value, and Group is there with an
    // empty value because the text inside it belongs to its child.
    const std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"Group", u""},
        {u"ProxyPassword", u""},
        {u"ProxyServerList", u" host:8080 "},
        {u"ProxyUsername", u"second"},
        {u"proxyserverlist", u"lower"},
    };
    TempDir dir;
    WriteData(dir, "kv.repos", kRepository, true);
    WriteData(dir, "commonsetting.dat", kRepository, false);
    skvtest::ScopedCurrentDirectory cwd(dir.path());

    ScrambledKeyValueRepository scrambled;
    ASSERT_TRUE(scrambled.Load(u"kv.repos"));
    EXPECT_EQ(Entries(scrambled), expected);
    PlainKeyValueRepository plain;
    ASSERT_TRUE(plain.Load(u"commonsetting.dat"));
    EXPECT_EQ(Entries(plain), expected);
}

TEST(KeyValueRepository, AFileInTheWrongFormLeavesTheRepositoryAsItWas) {
    TempDir dir;
    WriteData(dir, "kv.repos", kRepository, false);  // stored plain
    // NoFileWriting is complete, but cut is never closed, so the read fails after an entry has
    // been seen; that entry must not show up below.
    WriteData(dir, "commonsetting.dat", "<r><NoFileWriting>1</NoFileWriting><cut>", false);
    skvtest::ScopedCurrentDirectory cwd(dir.path());

    LogCapture log;
    ScrambledKeyValueRepository scrambled;
    scrambled.SetValue(u"kept", u"yes", false);
    EXPECT_FALSE(scrambled.Load(u"kv.repos"));
    PlainKeyValueRepository plain;
    EXPECT_FALSE(plain.Load(u"commonsetting.dat"));
    EXPECT_FALSE(plain.Load(u"missing.dat"));
    EXPECT_EQ(Entries(scrambled),
              (std::vector<std::pair<std::u16string, std::u16string>>{{u"kept", u"yes"}}));
    EXPECT_TRUE(Entries(plain).empty());
    // Two lines for each unreadable file and one for the missing one, in the order of the calls.
    EXPECT_TRUE(MessagesMatch(
        Messages(log),
        {kAnyExpatError, "Data file unreadable: kv.repos is not a scrambled data file (see skv-scramble)",
         "XmlParser::Read() Error: 0x3",
         "Data file unreadable: commonsetting.dat: not well-formed XML: no element found at line 1",
         "XmlParser::Read() PreRead Error: 2"}));
}

TEST(KeyValueRepository, MapOperations) {
    PlainKeyValueRepository repository;
    // Filled beforehand, so that a failed call which wrote to value would be noticed.
    std::u16string key = u"untouched", value = u"untouched";
    EXPECT_FALSE(repository.GetFirst(key, value));
    EXPECT_FALSE(repository.GetNext(key, value));
    EXPECT_FALSE(repository.GetValue(u"a", value));
    EXPECT_EQ(value, u"untouched");

    // The last argument guards an existing entry: with true the second call is refused and b keeps
    // 1, with false the value is replaced.
    EXPECT_TRUE(repository.SetValue(u"b", u"1", true));
    EXPECT_FALSE(repository.SetValue(u"b", u"2", true));
    EXPECT_TRUE(repository.GetValue(u"b", value));
    EXPECT_EQ(value, u"1");
    EXPECT_TRUE(repository.SetValue(u"b", u"3", false));
    // Keys are case sensitive: B is a second entry and does not touch b, and it sorts before b
    // because its character code is lower.
    EXPECT_TRUE(repository.SetValue(u"B", u"4", false));
    EXPECT_TRUE(repository.GetValue(u"b", value));
    EXPECT_EQ(value, u"3");

    ASSERT_TRUE(repository.GetFirst(key, value));
    EXPECT_EQ(key, u"B");
    ASSERT_TRUE(repository.GetNext(key, value));
    EXPECT_EQ(key, u"b");
    EXPECT_FALSE(repository.GetNext(key, value));
    // At the end GetNext keeps returning false and leaves key as it was.
    EXPECT_FALSE(repository.GetNext(key, value));
    EXPECT_EQ(key, u"b");
}

// Reads a file through any provider and keeps nothing.
class AnyDocument : public XmlReader<DefaultXmlBufferProvider> {
public:
    // Every handler accepts what it gets, so a read with this class can fail only because of the
    // file.
    bool OnStartElement(const char16_t*, const char16_t**) override { return true; }
    bool OnEndElement(const char16_t*) override { return true; }
    bool OnText(const char16_t*, size_t) override { return true; }
};

TEST(DataFileProblems, AreNamedWithTheirCauseOnStandardErrorAndInTheLog) {
    TempDir dir;
    WriteData(dir, "plain.xml", "<a><b>text</b></a>", false);
    WriteData(dir, "scrambled.xml", "<a><b>text</b></a>", true);
    WriteData(dir, "broken.xml", "<a><b>text</a>", false);
    // The limit in x characters plus 7 for the two tags, so the file is just over what the parser
    // takes: 1048576 + 7 = 1048583 bytes.
    WriteData(dir, "large.xml", "<a>" + std::string(XmlParser::kMaxSourceBytes, 'x') + "</a>", false);
    skvtest::ScopedCurrentDirectory cwd(dir.path());
    const struct {
        const char* name;
        bool scrambledReader;
        bool read;
        std::string problem;  // empty: read
        bool onStandardError;
    } cases[] = {
        {"plain.xml", false, true, "", false},
        {"scrambled.xml", true, true, "", false},
        {"plain.xml", true, false, "plain.xml is not a scrambled data file (see skv-scramble)", true},
        {"scrambled.xml", false, false,
         "scrambled.xml: not well-formed XML: not well-formed (invalid token) at line 1", true},
        {"broken.xml", false, false, "broken.xml: not well-formed XML: mismatched tag at line 1", true},
        {"large.xml", false, false, "large.xml: larger than 1048576 bytes", true},
        // Several data files are optional: a missing one is logged, not shouted about.
        {"absent.xml", false, false, "absent.xml: no such file or folder", false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        AnyDocument reader;
        testing::internal::CaptureStderr();
        const std::u16string name = platform::Utf8ToUtf16(c.name);
        const bool read =
            c.scrambledReader ? reader.LoadThrough<XOrEncryptBufferProvider>(name) : reader.Load(name);
        const std::string stderrText = testing::internal::GetCapturedStderr();
        EXPECT_EQ(read, c.read) << c.name;
        // Empty after a good read, and set for the absent file too, where standard error and the
        // log line below stay silent.
        EXPECT_EQ(LastDataFileProblem(), c.problem) << c.name;
        EXPECT_EQ(stderrText, c.onStandardError ? "SKVLauncher: data file " + c.problem + "\n" : "")
            << c.name;
        EXPECT_EQ(log.Has("Data file unreadable: " + c.problem), c.onStandardError) << c.name;
    }
}

}  // namespace
