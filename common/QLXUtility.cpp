/*
 * Turns one event into a JSON report and posts it over HTTPS. PostQLXEvent drives the work: it
 * takes the time, gets the header that describes the machine, has BuildQLXReport write the text,
 * splits the target address with CrackReportUrl and sends the body. The header is gathered from
 * the registry and platform calls and then kept in a function-local static, so a registry change
 * made after the first report does not show until the process restarts. Gathering it can also
 * write, because GetORGUID stores a new identifier when it finds none.
 */
#include "common/QLXUtility.h"

#include <json/json.h>

#include <cstdio>
#include <mutex>

#include "common/GetGUIDInternal.h"
#include "common/LauncherTypes.h"
#include "common/Logger.h"
#include "platform/Crypto.h"
#include "platform/HttpsPost.h"
#include "platform/Locale.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

constexpr const char16_t* kCurrentVersionKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char16_t* kOrRetailKey = u"SOFTWARE\\Basalt\\OrRetail";

std::string Narrow(const std::u16string& text) {
    return platform::Utf16ToUtf8(text);
}

std::u16string Decimal(uint32_t value) {
    return platform::Utf8ToUtf16(std::to_string(value));
}

// CoCreateGuid in registry form: braces, upper-case groups of 8, 4, 4, 4 and 12 digits.
bool NewRegistryGuid(std::u16string& text) {
    // The text is left untouched when the random source fails, and GetORGUID relies on that to
    // return an empty string. The masks replace just the marker bits and keep the rest random:
    // 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    unsigned char bytes[16];
    if (!platform::crypt::RandomBytes(bytes, sizeof bytes)) return false;
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 1
    // Two braces, 32 digits and four hyphens make 38 characters, and the terminator needs the 39th
    // place.
    char out[39];
    std::snprintf(out, sizeof out, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    text = platform::Utf8ToUtf16(out);
    return true;
}

QLXHeader BuildHeader(const std::u16string& vid) {
    QLXHeader header;
    header.buildNumber = Decimal(LAUNCHER_VERSION.build);
    std::u16string guid = GetORGUID();
    // The registry keeps the identifier in braces but the report carries it bare, so 38 characters
    // become 36. An empty identifier stays empty.
    for (char16_t c : guid)
        if (c != u'{' && c != u'}') header.installationGuid.push_back(c);
    header.operatingSystem = GetOSArchitecture() != 0 ? u"Win_x64" : u"Win_x86";
    header.osVersion = ReadOsVersionText();
    header.timeZoneOffset = platform::GetStandardUtcOffset();
    header.location = platform::Utf8ToUtf16(platform::UserTerritory());
    // The registry value wins over the caller's vid, which is used when the value is missing or
    // empty.
    header.vendorId = ReadRegistryString(SKYVANE_REGISTRY_KEY, u"VID", u"");
    if (header.vendorId.empty()) header.vendorId = vid;
    return header;
}

}  // namespace

std::u16string ReadRegistryString(const std::u16string& subKey, const std::u16string& valueName,
                                  const std::u16string& defaultValue) {
    std::u16string text;
    // The default stands in for a failed read, not for an empty value: a value that exists but is
    // empty comes back empty. Callers that treat both cases alike pass an empty default and test
    // the result, as GetORGUID and BuildHeader do.
    return platform::RegGetString(subKey, valueName, text) ? text : defaultValue;
}

bool WriteRegistryString(const std::u16string& subKey, const std::u16string& valueName,
                         const std::u16string& value) {
    return platform::RegSetValue(subKey, valueName, platform::RegValueFromString(value));
}

std::u16string GetORGUID() {
    std::u16string value = ReadRegistryString(kOrRetailKey, u"ZVORID", u"");
    if (value.empty() && NewRegistryGuid(value)) {
        // A failed write only means the next report creates another one.
        (void)WriteRegistryString(kOrRetailKey, u"ZVORID", value);
    }
    return value;
}

std::u16string ReadOsVersionText() {
    std::u16string version;
    uint32_t major = 0;
    // Windows 10 and later hold "CurrentVersion" at 6.3 for compatibility, so the numeric values
    // are tried first. Major 10, minor 0 and build 19045 give "10.0.19045". Without a usable major
    // number the older string is taken, so "6.1" and "7601" give "6.1.7601"; with no values at all
    // the result is "0.0.0".
    if (platform::RegGetDword(kCurrentVersionKey, u"CurrentMajorVersionNumber", major) && major != 0) {
        uint32_t minor = 0;
        if (!platform::RegGetDword(kCurrentVersionKey, u"CurrentMinorVersionNumber", minor)) minor = 0;
        version = Decimal(major) + u"." + Decimal(minor);
    } else {
        version = ReadRegistryString(kCurrentVersionKey, u"CurrentVersion", u"0.0");
    }
    return version + u"." + ReadRegistryString(kCurrentVersionKey, u"CurrentBuildNumber", u"0");
}

const QLXHeader& GetQLXHeader(const std::u16string& vid) {
    static std::once_flag once;
    static QLXHeader header;
    // The lambda may capture vid by reference because call_once runs it before returning.
    // Concurrent first callers wait here until the header is complete. Should BuildHeader throw,
    // the flag stays unset and the next call builds again.
    std::call_once(once, [&] { header = BuildHeader(vid); });
    return header;
}

std::string BuildQLXReport(const QLXHeader& header, const std::u16string& event, const std::u16string& value,
                           int32_t time) {
    Json::Value data(Json::objectValue);
    data["Event"] = Narrow(event);
    data["Time"] = Json::Int(time);
    data["Value"] = Narrow(value);

    Json::Value root(Json::objectValue);
    // These keys are what the receiving service sees, so renaming one changes the report format.
    // The order of the assignments does not matter, but data has to be filled in before it is
    // copied into root.
    root["BuildNumber"] = Narrow(header.buildNumber);
    root["BuildRevision"] = "0";
    root["BusinessChannel"] = "";
    root["Data"] = data;
    root["DisplayLanguage"] = "en-US";
    root["GUID"] = "";
    root["OS"] = Narrow(header.operatingSystem);
    root["OSLocale"] = Narrow(header.location);
    root["OSVersion"] = Narrow(header.osVersion);
    root["PID"] = "";
    root["PLID"] = "";
    root["PkgBusinessChannel"] = "";
    root["PkgVID"] = "Skyvane";
    root["SNType"] = "";
    root["GRDGUID"] = "";
    root["Serial"] = "";
    root["ORGUID"] = Narrow(header.installationGuid);
    root["TZOffset"] = Json::Int(header.timeZoneOffset);
    root["VID"] = Narrow(header.vendorId);
    root["VendorName"] = "ZorvikLabs";
    root["VidDescription"] = "";
    Json::FastWriter writer;
    return writer.write(root);
}

bool CrackReportUrl(const std::u16string& url, std::u16string& host, std::u16string& object) {
    const size_t schemeEnd = url.find(u"://");
    if (schemeEnd == std::u16string::npos) return false;
    std::u16string scheme = url.substr(0, schemeEnd);
    for (char16_t& c : scheme)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (scheme != u"http" && scheme != u"https") return false;
    const size_t authorityStart = schemeEnd + 3;
    // The authority ends at the first slash, question mark or hash sign, so an address with a
    // query but no path still splits correctly. With none of them it runs to the end of the text.
    size_t authorityEnd = url.find_first_of(u"/?#", authorityStart);
    if (authorityEnd == std::u16string::npos) authorityEnd = url.size();
    std::u16string authority = url.substr(authorityStart, authorityEnd - authorityStart);
    // User information is dropped up to the last at sign, then the port is cut at the colon:
    // "u@host:8443" gives "host".
    const size_t at = authority.rfind(u'@');
    if (at != std::u16string::npos) authority.erase(0, at + 1);
    std::u16string name;
    // A bracketed host can contain colons of its own, so it is cut at the closing bracket instead:
    // "[a:b]:8443" gives "a:b". A missing bracket rejects the address.
    if (!authority.empty() && authority[0] == u'[') {
        const size_t close = authority.find(u']');
        if (close == std::u16string::npos) return false;
        name = authority.substr(1, close - 1);
    } else {
        name = authority.substr(0, authority.find(u':'));
    }
    if (name.empty()) return false;
    // The outputs are assigned after the last check, so a false result leaves both as the caller
    // had them.
    host = name;
    object = url.substr(authorityEnd);
    // A request needs a path that starts with a slash: "?q=1" becomes "/?q=1", and an empty rest
    // becomes "/".
    if (object.empty() || object[0] != u'/') object.insert(0, 1, u'/');
    return true;
}

void PostQLXEvent(const std::u16string& event, const std::u16string& value, const std::u16string& url,
                  const std::u16string& vid) {
    const int32_t now = static_cast<int32_t>(platform::GetUnixTime());
    // The body is built before the address is checked. Even a call that then stops at a bad
    // address has fixed the process-wide header and may have created the stored identifier.
    const std::string body = BuildQLXReport(GetQLXHeader(vid), event, value, now);

    std::u16string host, object;
    if (!CrackReportUrl(url, host, object)) return;
    platform::HttpsPostRequest request;
    request.host = Narrow(host);
    // The port is fixed, and CrackReportUrl hands back neither scheme nor port, so an http address
    // or one with its own port is also posted to 443.
    request.port = 443;
    request.object = Narrow(object);
    request.headers = {{"X-QLX-Product", "Orrim_QLXv2"}, {"Content-Length", std::to_string(body.size())}};
    request.contentType = "application/json";
    request.body = body;
    uint32_t status = 0;
    if (!platform::HttpsPost(request, status)) return;
    LOG_CAT(LOG_NOTICE | LOG_CAT_COMMON, "Status code = %d", static_cast<int>(status));
}
