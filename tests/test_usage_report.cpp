// Usage reports: the JSON, the address, the header record's sources, and the post against a real
// HTTPS receiver on 127.0.0.1:443 in a private network namespace.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "common/LauncherTypes.h"
#include "common/QLXUtility.h"
#include "platform/HttpsPost.h"
#include "platform/Locale.h"
#include "platform/OSVersion.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "support/LocalServers.h"
#include "support/PrivateNetwork.h"
#include "support/ReportReceiver.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using skvtest::ReportReceiver;

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
        tzset();
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
        tzset();
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string U8(const std::u16string& text) {
    return platform::Utf16ToUtf8(text);
}

void WriteHive(const skvtest::ScopedSystemRoot& root, const std::string& body) {
    skvtest::WriteFile(root.hive(), "Windows Registry Editor Version 5.00\r\n\r\n" + body);
}

TEST(UsageReport, JsonHasSortedKeysNoWhiteSpaceAndOneLineFeed) {
    QLXHeader header;
    header.buildNumber = u"1133";
    header.operatingSystem = u"Win_x64";
    header.location = u"GB";
    header.osVersion = u"6.1.0";
    header.installationGuid = u"ABCDEF01-2345-6789-ABCD-EF0123456789";
    header.vendorId = u"v\"1";
    header.timeZoneOffset = -18000;
    EXPECT_EQ(
        BuildQLXReport(header, u"SilentUpdateResult", u"536870912", 1700000000),
        "{\"BuildNumber\":\"1133\",\"BuildRevision\":\"0\",\"BusinessChannel\":\"\",\"Data\":{\"Event\":"
        "\"SilentUpdateResult\",\"Time\":1700000000,\"Value\":\"536870912\"},\"DisplayLanguage\":\"en-US\","
        "\"GRDGUID\":\"\",\"GUID\":\"\",\"ORGUID\":\"ABCDEF01-2345-6789-ABCD-EF0123456789\",\"OS\":\"Win_"
        "x64\","
        "\"OSLocale\":\"GB\",\"OSVersion\":\"6.1.0\",\"PID\":\"\",\"PLID\":\"\",\"PkgBusinessChannel\":\"\","
        "\"PkgVID\":\"Skyvane\",\"SNType\":\"\",\"Serial\":\"\",\"TZOffset\":-18000,\"VID\":\"v\\\"1\","
        "\"VendorName\":\"ZorvikLabs\",\"VidDescription\":\"\"}\n");
}

TEST(UsageReport, AddressSplitsIntoHostAndObject) {
    struct Case {
        const char16_t* url;
        const char* host;  // null: refused
        const char* object;
    };
    const Case cases[] = {
        {u"https://qlx.example.com/api/v2/report?src=launcher&x=1", "qlx.example.com",
         "/api/v2/report?src=launcher&x=1"},
        {u"http://qlx.example.com:8080/report", "qlx.example.com", "/report"},
        {u"HTTPS://user:secret@qlx.example.com/r", "qlx.example.com", "/r"},
        // Only the last "@" ends the credentials: a password may hold one.
        {u"https://user:p@ss@qlx.example.com:444/r", "qlx.example.com", "/r"},
        {u"https://qlx.example.com", "qlx.example.com", "/"},
        {u"https://qlx.example.com?only=query", "qlx.example.com", "/?only=query"},
        {u"https://[::1]:8443/r", "::1", "/r"},
        {u"ftp://qlx.example.com/r", nullptr, nullptr},
        {u"qlx.example.com/r", nullptr, nullptr},
        {u"https:///r", nullptr, nullptr},
        {u"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        std::u16string host, object;
        bool ok = CrackReportUrl(c.url, host, object);
        EXPECT_EQ(ok, c.host != nullptr) << U8(c.url);
        if (ok && c.host) {
            EXPECT_EQ(U8(host), c.host) << U8(c.url);
            EXPECT_EQ(U8(object), c.object) << U8(c.url);
        }
    }
}

TEST(UsageReport, OperatingSystemVersionFromTheKernelViewAndTheHive) {
    skvtest::ScopedSystemRoot root;
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    platform::OsVersion kernel;
    ASSERT_TRUE(platform::ParseKernelRelease(names.release, kernel));
    const std::string kernelText = std::to_string(kernel.major) + "." + std::to_string(kernel.minor) + "." +
                                   std::to_string(kernel.build);
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {"", kernelText},
        {key + "\"CurrentMajorVersionNumber\"=dword:0000000a\r\n\"CurrentMinorVersionNumber\"=dword:"
               "00000000\r\n"
               "\"CurrentBuildNumber\"=\"19045\"\r\n",
         "10.0.19045"},
        // No major version number (0 reads as absent): "CurrentVersion", then the build.
        {key + "\"CurrentMajorVersionNumber\"=dword:00000000\r\n\"CurrentVersion\"=\"6.1\"\r\n"
               "\"CurrentBuildNumber\"=\"7601\"\r\n",
         "6.1.7601"},
        {key + "\"CurrentMajorVersionNumber\"=\"10\"\r\n\"CurrentVersion\"=\"6.3\"\r\n\"CurrentBuildNumber\"="
               "\"9600\"\r\n",
         "6.3.9600"},
        {key + "\"CurrentMajorVersionNumber\"=dword:00000000\r\n\"CurrentBuildNumber\"=\"0\"\r\n", "0.0.0"},
    };
    for (const auto& [hive, expected] : cases) {
        WriteHive(root, hive);
        EXPECT_EQ(U8(ReadOsVersionText()), expected) << hive;
    }
    // The view is read-only and lives in front of the hive: other keys and values are untouched.
    WriteHive(root, "");
    std::u16string text;
    EXPECT_FALSE(
        platform::RegGetString(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"ProductName", text));
    EXPECT_TRUE(platform::RegKeyExists(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"));
    EXPECT_FALSE(platform::RegKeyExists(u"SOFTWARE\\Microsoft\\Windows NT"))
        << "only the one key is served, not a tree";
}

TEST(UsageReport, KernelReleaseParsing) {
    const std::pair<const char*, std::optional<std::array<uint32_t, 3>>> cases[] = {
        {"6.1.0-18-amd64", std::array<uint32_t, 3>{6, 1, 0}},
        {"5.15.146.1-microsoft-standard-WSL2", std::array<uint32_t, 3>{5, 15, 146}},
        {"6.8", std::array<uint32_t, 3>{6, 8, 0}},
        {"4", std::array<uint32_t, 3>{4, 0, 0}},
        {"x.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [release, expected] : cases) {
        platform::OsVersion version;
        bool ok = platform::ParseKernelRelease(release, version);
        EXPECT_EQ(ok, expected.has_value()) << release;
        if (ok && expected) {
            EXPECT_EQ(version.major, (*expected)[0]) << release;
            EXPECT_EQ(version.minor, (*expected)[1]) << release;
            EXPECT_EQ(version.build, (*expected)[2]) << release;
            EXPECT_EQ(version.platformId, platform::kPlatformNt);
        }
    }
}

TEST(UsageReport, LocationIsTheLocalesTerritory) {
    const std::pair<const char*, const char*> locales[] = {
        {"en_GB.UTF-8", "GB"}, {"de_DE@euro", "DE"}, {"sr_RS.UTF-8@latin", "RS"}, {"pt_br", "BR"}, {"C", ""},
        {"C.UTF-8", ""},       {"POSIX", ""},        {"es_419.UTF-8", ""},        {"en", ""},      {"", ""},
    };
    for (const auto& [locale, territory] : locales)
        EXPECT_EQ(platform::TerritoryOfLocale(locale), territory) << locale;

    ScopedEnv all("LC_ALL", std::nullopt), address("LC_ADDRESS", std::nullopt), lang("LANG", std::nullopt);
    EXPECT_EQ(platform::UserTerritory(), "") << "no locale set: no location";
    ScopedEnv lang2("LANG", "fr_FR.UTF-8");
    EXPECT_EQ(platform::UserTerritory(), "FR");
    ScopedEnv address2("LC_ADDRESS", "de_AT.UTF-8");
    EXPECT_EQ(platform::UserTerritory(), "AT");
    ScopedEnv all2("LC_ALL", "C.UTF-8");
    EXPECT_EQ(platform::UserTerritory(), "") << "LC_ALL overrides the others, even without a territory";
}

TEST(UsageReport, TimeZoneOffsetIsTheStandardOffsetAllYear) {
    const std::pair<const char*, int32_t> zones[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", 3600},     // one hour east, summer time ignored
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 36000},  // daylight saving in January
        {"EST5EDT,M3.2.0,M11.1.0", -18000},      {"UTC0", 0}, {"IST-5:30", 19800},
    };
    for (const auto& [zone, offset] : zones) {
        ScopedEnv tz("TZ", zone);
        EXPECT_EQ(platform::GetStandardUtcOffset(), offset) << zone;
    }
}

TEST(UsageReport, InstallationGuidIsCreatedOnceInBraces) {
    skvtest::ScopedSystemRoot root;
    std::u16string first = GetORGUID();
    ASSERT_EQ(first.size(), 38u);
    EXPECT_EQ(first.front(), u'{');
    EXPECT_EQ(first.back(), u'}');
    for (size_t i = 1; i < 37; ++i) {
        char16_t c = first[i];
        if (i == 9 || i == 14 || i == 19 || i == 24)
            EXPECT_EQ(c, u'-');
        else
            EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << U8(first);
    }
    std::u16string stored;
    ASSERT_TRUE(platform::RegGetString(u"SOFTWARE\\Basalt\\OrRetail", u"ZVORID", stored));
    EXPECT_EQ(stored, first);
    EXPECT_EQ(GetORGUID(), first) << "the stored value is reused";
    EXPECT_NE(ReadRegistryString(u"SOFTWARE\\Basalt\\OrRetail", u"Missing", u"dflt"), first);
    EXPECT_EQ(ReadRegistryString(u"SOFTWARE\\Basalt\\OrRetail", u"Missing", u"dflt"), u"dflt");
}

// ---- Posts against a receiver on 127.0.0.1:443 ----

constexpr char kSep = '\x1e';

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(kSep, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

class ReportPost : public testing::Test {
protected:
    void SetUp() override {
        const fs::path bundle = root_.root() / "etc/ssl/certs/ca-certificates.crt";
        fs::create_directories(bundle.parent_path());
        fs::copy_file(skvtest::TlsServerIdentity::Get().caPath, bundle);
    }
    skvtest::ScopedSystemRoot root_;
};

TEST_F(ReportPost, TwoReportsReachTheReceiverWithTheirExactBodyAndIdenticalHeaders) {
    WriteHive(
        root_,
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
        "\"CurrentMajorVersionNumber\"=dword:0000000a\r\n\"CurrentMinorVersionNumber\"=dword:00000000\r\n"
        "\"CurrentBuildNumber\"=\"19045\"\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZorvikLabs\\Skyvane]\r\n\"VID\"=\"vendor-1\"\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Basalt\\OrRetail]\r\n"
        "\"ZVORID\"=\"{ABCDEF01-2345-6789-ABCD-EF0123456789}\"\r\n");
    ScopedEnv all("LC_ALL", std::nullopt), address("LC_ADDRESS", std::nullopt), lang("LANG", "en_GB.UTF-8");
    ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    auto run = skvtest::RunInPrivateNetwork([&] {
        ReportReceiver receiver(ReportReceiver::Mode::Answer200);
        if (!receiver.started()) return std::string("no receiver");
        skvtest::LogCapture log;
        // Scheme and port of the address are not used: TLS to port 443 all the same.
        PostQLXEvent(u"SilentUpdateResult", u"536870915", u"http://127.0.0.1:8080/qlx/report?src=launcher",
                     u"");
        platform::RegSetValue(u"SOFTWARE\\ZorvikLabs\\Skyvane", u"VID",
                              platform::RegValueFromString(u"vendor-2"));
        PostQLXEvent(u"SkipUpdateMainProgram", u"1", u"https://localhost/qlx/second", u"ignored");
        auto requests = receiver.Requests();
        std::string out = std::to_string(receiver.connections());
        for (const auto& request : requests) out += kSep + request.head + kSep + request.body;
        out += kSep + std::to_string(log.Count("Status code = 200"));
        return out;
    });
    if (!run.available) GTEST_SKIP() << "no private network namespace here: " << run.output;
    ASSERT_TRUE(run.ran) << run.output;
    auto parts = Split(run.output);
    ASSERT_EQ(parts.size(), 6u) << run.output;
    EXPECT_EQ(parts[0], "2") << "one connection per report";
    EXPECT_EQ(parts[5], "2") << "the status code is logged for each answer";

    const std::string& head1 = parts[1];
    const std::string& body1 = parts[2];
    EXPECT_EQ(head1.substr(0, head1.find("\r\n")), "POST /qlx/report?src=launcher HTTP/1.1");
    EXPECT_EQ(ReportReceiver::Header(head1, "X-QLX-Product"), "Orrim_QLXv2");
    EXPECT_EQ(ReportReceiver::Header(head1, "Content-Type"), "application/json");
    EXPECT_EQ(ReportReceiver::Count(head1, "Content-Length"), 1);
    EXPECT_EQ(ReportReceiver::Header(head1, "Content-Length"), std::to_string(body1.size()))
        << "bytes of the body, line feed included";
    EXPECT_EQ(ReportReceiver::Header(head1, "Host"), "127.0.0.1");
    // The session has an empty user agent, and nothing else is added to the request.
    for (const char* absent : {"User-Agent", "Accept", "Connection"})
        EXPECT_EQ(ReportReceiver::Count(head1, absent), 0) << absent << " in\n" << head1;
    size_t lines = 0;
    for (size_t at = 0; (at = head1.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    EXPECT_EQ(lines, 4u)
        << "five lines: the request line, Host, X-QLX-Product, Content-Type, Content-Length:\n"
        << head1;

    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(body1, parsed)) << body1;
    const int64_t time = parsed["Data"]["Time"].asInt64();
    EXPECT_LE(std::llabs(time - platform::GetUnixTime()), 120);
    EXPECT_EQ(
        body1,
        "{\"BuildNumber\":\"1133\",\"BuildRevision\":\"0\",\"BusinessChannel\":\"\",\"Data\":{\"Event\":"
        "\"SilentUpdateResult\",\"Time\":" +
            std::to_string(time) +
            ",\"Value\":\"536870915\"},\"DisplayLanguage\":\"en-US\",\"GRDGUID\":\"\",\"GUID\":\"\","
            "\"ORGUID\":\"ABCDEF01-2345-6789-ABCD-EF0123456789\",\"OS\":\"Win_x64\",\"OSLocale\":\"GB\","
            "\"OSVersion\":\"10.0.19045\",\"PID\":\"\",\"PLID\":\"\",\"PkgBusinessChannel\":\"\",\"PkgVID\":"
            "\"Skyvane\",\"SNType\":\"\",\"Serial\":\"\",\"TZOffset\":3600,\"VID\":\"vendor-1\","
            "\"VendorName\":"
            "\"ZorvikLabs\",\"VidDescription\":\"\"}\n");

    const std::string& head2 = parts[3];
    EXPECT_EQ(head2.substr(0, head2.find("\r\n")), "POST /qlx/second HTTP/1.1");
    Json::Value second;
    ASSERT_TRUE(Json::Reader().parse(parts[4], second));
    EXPECT_EQ(second["Data"]["Event"].asString(), "SkipUpdateMainProgram");
    EXPECT_EQ(second["Data"]["Value"].asString(), "1");
    for (const char* field : {"BuildNumber", "OS", "OSLocale", "OSVersion", "ORGUID", "TZOffset", "VID"})
        EXPECT_EQ(second[field], parsed[field]) << field << ": the header is built once";
}

TEST_F(ReportPost, MisbehavingOrUntrustedReceiversCostOneAttemptAndNoStatusLine) {
    struct Case {
        const char* what;
        ReportReceiver::Mode mode;
        const char* listen;
        const char* url;
        bool trustBundle;
    };
    const Case cases[] = {
        {"garbage answer", ReportReceiver::Mode::Garbage, "127.0.0.1", "https://127.0.0.1/r", true},
        {"connection closed", ReportReceiver::Mode::Close, "127.0.0.1", "https://127.0.0.1/r", true},
        {"never answers", ReportReceiver::Mode::Silent, "127.0.0.1", "https://127.0.0.1/r", true},
        {"headers without end", ReportReceiver::Mode::EndlessHead, "127.0.0.1", "https://127.0.0.1/r", true},
        {"a byte within every time-out", ReportReceiver::Mode::Trickle, "127.0.0.1", "https://127.0.0.1/r",
         true},
        {"certificate for another host", ReportReceiver::Mode::Answer200, "127.0.0.2", "https://127.0.0.2/r",
         true},
        {"server not in the system CA store", ReportReceiver::Mode::Answer200, "127.0.0.1",
         "https://127.0.0.1/r", false},
    };
    const fs::path bundle = root_.root() / "etc/ssl/certs/ca-certificates.crt";
    for (const Case& c : cases) {
        // A store that trusts another authority only (a code-signing chain of the test PKI).
        if (!c.trustBundle)
            fs::copy_file(skvtest::TestPki::Get().MakerUntrusted().files.chainPath, bundle,
                          fs::copy_options::overwrite_existing);
        auto run = skvtest::RunInPrivateNetwork([&] {
            // Short time-outs stand in for the defaults, which a test cannot wait out.
            platform::SetHttpsPostTimeouts({2000, 2000, 1000, 1500});
            ReportReceiver receiver(c.mode, c.listen);
            if (!receiver.started()) return std::string("no receiver");
            skvtest::LogCapture log;
            PostQLXEvent(u"SilentUpdateResult", u"1", platform::Utf8ToUtf16(c.url), u"");
            return std::to_string(receiver.connections()) + kSep +
                   std::to_string(log.Count("Status code = 200")) + kSep + log.Text();
        });
        if (!run.available) GTEST_SKIP() << "no private network namespace here: " << run.output;
        ASSERT_TRUE(run.ran) << run.output;
        auto parts = Split(run.output);
        ASSERT_EQ(parts.size(), 3u) << c.what << ": " << run.output;
        EXPECT_EQ(parts[0], "1") << c.what << ": never retried";
        EXPECT_EQ(parts[1], "0") << c.what;
        EXPECT_EQ(parts[2].find("Status code"), std::string::npos)
            << c.what << ": a failed post logs nothing";
    }
    EXPECT_EQ(platform::GetHttpsPostTimeouts().connectMs, 60000) << "the defaults: 60 s to connect";
    EXPECT_EQ(platform::GetHttpsPostTimeouts().sendMs, 30000);
    EXPECT_EQ(platform::GetHttpsPostTimeouts().receiveMs, 30000);
    EXPECT_EQ(platform::GetHttpsPostTimeouts().totalMs, 120000) << "and one deadline for the whole post";
}

}  // namespace
