/*
 * Reads three XML files into plain fields: the launcher's settings, a package's version
 * information and the scanner's configuration. Each load picks or receives a buffer provider and
 * runs the shared XML reader, whose start, text and end callbacks store values straight into the
 * object's fields as elements go by. Because a failed parse may already have changed some fields,
 * each reader saves them first and puts them back on failure. Only then do the steps that need a
 * whole read follow: logging for the launcher's settings, completing the pattern folder for the
 * scanner's. The path helpers join settings on demand, so they give useful results only after a
 * successful load.
 */
#include "Downloader/ManageConfig.h"

#include <climits>
#include <optional>

#include "common/DecimalValue.h"
#include "common/FileUtility.h"
#include "common/Logger.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace {

// The Windows full-path function's result for a setting; empty when it fails (empty text).
std::u16string FullPath(const std::u16string& text) {
    // Empty text stays empty, so an empty path element leaves an empty setting rather than
    // depending on what the platform call makes of it.
    if (text.empty()) return {};
    return platform::GetFullPathName(text);
}

}  // namespace

// ---- DownloaderConfig ----

bool DownloaderConfig::LoadConfig() {
    XOrEncryptBufferProvider scrambledFile(kFileName);
    DefaultXmlBufferProvider plainFile(kFileName);
    // The cast gives both branches of the conditional one type, the provider interface; the two
    // providers are otherwise unrelated types to it.
    if (!LoadConfig(scrambledConfig ? static_cast<IXmlBufferProvider&>(scrambledFile) : plainFile))
        return false;
    // Set only after success, and only here: the overload that takes a source leaves it alone,
    // since its bytes did not come from the scrambled file on disk.
    if (scrambledConfig) loadedScrambled = 1;
    return true;
}

bool DownloaderConfig::LoadConfig(IXmlBufferProvider& source) {
    // Copies just the settings base, the component list included. The scrambled flags live in the
    // derived class and are not part of the undo.
    const DownloaderSettings before = *this;
    if (!LoadFrom(source, kFileName)) {
        static_cast<DownloaderSettings&>(*this) = before;
        return false;
    }

    // Reached only after a successful read, so the path settings appear here in the full form
    // OnText gave them.
    LOG(LOG_TRACE, "CONFIG:TDWServerURL\t%S", TDWServerURL);
    LOG(LOG_TRACE, "CONFIG:SKVWebsiteURL\t%S", SkyvaneWebsiteURL);
    LOG(LOG_TRACE, "CONFIG:SKVServerURL\t%S", SkyvaneServerURL);
    LOG(LOG_TRACE, "CONFIG:QLXURL\t%S", QLXURL);
    LOG(LOG_TRACE, "CONFIG:VID\t%S", VID);
    LOG(LOG_TRACE, "CONFIG:migrateVID\t%S", migrateVID);
    LOG(LOG_TRACE, "CONFIG:SKVIniURL\t\t%S", VersionInfoUrl());
    LOG(LOG_TRACE, "CONFIG:TDWLibPath\t%S", TDWLibraryPath);
    LOG(LOG_TRACE, "CONFIG:SKVMainPath\t%S", SkyvanePath);
    LOG(LOG_TRACE, "CONFIG:SKVModulePath\t%S", ModulePath);
    LOG(LOG_TRACE, "CONFIG:SKVBackupPath\t%S", BackupPath);
    LOG(LOG_TRACE, "CONFIG:SKVPackageFileName\t%S", PackageFileName);
    LOG(LOG_TRACE, "CONFIG:SKVIniFileName\t\t%S", PackageVersionFile);
    for (const ComponentEntry& component : components) {
        LOG(LOG_TRACE, "CONFIG:%S is \t%S,\t%S.", component.name,
            component.required ? u"REQUIRED" : u"optional",
            component.doUpdate ? u"DO UPDATE" : u"don't update");
    }
    return true;
}

bool DownloaderConfig::OnStartElement(const char16_t* name, const char16_t** attributes) {
    PushElement(name);
    if (std::u16string_view(name) == u"Component") {
        ComponentEntry entry;
        entry.name = GetAttribute(attributes, u"name");
        const std::u16string required = GetAttribute(attributes, u"required");
        const std::u16string doUpdate = GetAttribute(attributes, u"doUpdate");
        // All three attributes must be non-empty or the component is left out of the list. Once
        // accepted, "TRUE" and "true" both give 1 and any other text, such as "yes", gives 0.
        if (!entry.name.empty() && !required.empty() && !doUpdate.empty()) {
            entry.required = EqualsNoCase(required, u"true") ? 1 : 0;
            entry.doUpdate = EqualsNoCase(doUpdate, u"true") ? 1 : 0;
            components.push_back(std::move(entry));
        }
    }
    return true;
}

bool DownloaderConfig::OnEndElement(const char16_t* name) {
    PopElement(name);
    return true;
}

// Looks the current element up in a table that pairs its name with a member pointer, so a new text
// setting needs a field and one row. Names match exactly, case included, and text of an element
// not in the table is ignored.
bool DownloaderConfig::OnText(const char16_t* text, size_t length) {
    struct Setting {
        const char16_t* element;
        std::u16string DownloaderSettings::*field;
        // True for local folders, which are made absolute while reading so that a later change of
        // current directory does not move them. URLs, ids and bare file names must keep false, as
        // they are joined or used as written.
        bool fullPath;
    };
    static constexpr Setting kSettings[] = {
        {u"TDWLibraryPath", &DownloaderSettings::TDWLibraryPath, true},
        {u"SkyvanePath", &DownloaderSettings::SkyvanePath, true},
        {u"BackupPath", &DownloaderSettings::BackupPath, true},
        {u"PackageFileName", &DownloaderSettings::PackageFileName, false},
        {u"PackageVersionFile", &DownloaderSettings::PackageVersionFile, false},
        {u"TDWServerURL", &DownloaderSettings::TDWServerURL, false},
        {u"SkyvaneWebsiteURL", &DownloaderSettings::SkyvaneWebsiteURL, false},
        {u"SkyvaneServerURL", &DownloaderSettings::SkyvaneServerURL, false},
        {u"ModulePath", &DownloaderSettings::ModulePath, true},
        {u"QLXURL", &DownloaderSettings::QLXURL, false},
        {u"VID", &DownloaderSettings::VID, false},
        {u"migrateVID", &DownloaderSettings::migrateVID, false},
    };
    for (const Setting& setting : kSettings) {
        if (currentElement != setting.element) continue;
        std::u16string value(text, length);
        this->*setting.field = setting.fullPath ? FullPath(value) : std::move(value);
        break;
    }
    return true;
}

std::u16string DownloaderConfig::LocalVersionFilePath() const {
    return JoinPath(SkyvanePath, PackageVersionFile);
}
std::u16string DownloaderConfig::BackupVersionFilePath() const {
    return JoinPath(BackupPath, PackageVersionFile);
}
std::u16string DownloaderConfig::BackupPackagePath() const {
    return JoinPath(BackupPath, PackageFileName);
}
// Same folder as the backup version file and the same name plus ".tmp", so the two can exist side
// by side.
std::u16string DownloaderConfig::TempVersionFilePath() const {
    return BackupVersionFilePath() + u".tmp";
}

// ---- SKVIniReader ----

int CompareVersions(const PackageVersionInfo& a, const PackageVersionInfo& b) {
    // Compares instead of subtracting: the fields are unsigned, and 1 - 2 would wrap to a huge
    // positive number. The first differing field decides, so 2.0.9 sorts before 2.1.0.
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.build != b.build) return a.build < b.build ? -1 : 1;
    return 0;
}

// Takes "3.12.450" apart from the left: major 3 from the whole text, then rest is "12.450" for
// minor 12, then "450" for build. Only major is checked; parts that are absent leave the record's
// minor or build as they were, so "7" changes major alone.
bool SKVIniReader::ParseVersion(const std::u16string& text, PackageVersionInfo& record) {
    // Each number reads like a 32-bit signed value stored into the unsigned field.
    auto number = [](std::u16string_view part) { return static_cast<uint32_t>(DecimalValue<int32_t>(part)); };
    record.major = number(text);
    // UINT32_MAX is what -1 becomes once stored in the unsigned field. The record's major has
    // already been overwritten when this returns false.
    if (record.major == 0 || record.major == UINT32_MAX) {
        LOG(LOG_ERROR, "Error parsing Skyvane package major version number.");
        return false;
    }
    const size_t first = text.find(u'.');
    if (first == std::u16string::npos) return true;
    const std::u16string_view rest = std::u16string_view(text).substr(first + 1);
    record.minor = number(rest);
    const size_t second = rest.find(u'.');
    if (second != std::u16string_view::npos) record.build = number(rest.substr(second + 1));
    return true;
}

bool SKVIniReader::Load(const std::u16string& path) {
    DefaultXmlBufferProvider file(path);
    return LoadFrom(file, path);
}

bool SKVIniReader::LoadFrom(IXmlBufferProvider& source, const std::u16string& name) {
    const PackageVersionInfo packageBefore = package, minimumBefore = minimum;
    const int64_t sizeBefore = packageSize;
    const std::u16string pathBefore = packageFilePath;
    const bool updateBefore = updateLauncher;
    // The qualified name matters: this method has the same signature as the base's, so an
    // unqualified call would call itself without end.
    if (XmlReader::LoadFrom(source, name)) return true;
    package = packageBefore;
    minimum = minimumBefore;
    packageSize = sizeBefore;
    packageFilePath = pathBefore;
    updateLauncher = updateBefore;
    return false;
}

bool SKVIniReader::OnStartElement(const char16_t* name, const char16_t** attributes) {
    PushElement(name);
    if (std::u16string_view(name) == u"updateLauncher") {
        const std::u16string minimal = GetAttribute(attributes, u"minimalVersion");
        // The attribute is optional, and without it minimum stays as it was. When the text is
        // rejected, minimum.major has already changed; LoadFrom restores it if the read fails.
        if (!minimal.empty() && !ParseVersion(minimal, minimum)) return false;
    }
    return true;
}

bool SKVIniReader::OnEndElement(const char16_t* name) {
    PopElement(name);
    return true;
}

bool SKVIniReader::OnText(const char16_t* text, size_t length) {
    const std::u16string value(text, length);
    if (currentElement == u"packageVersion") {
        ParseVersion(value, package);
    } else if (currentElement == u"packageFilePath") {
        packageFilePath = value;
        if (value.empty()) LOG(LOG_ERROR, "Error parsing Skyvane package download path.");
    } else if (currentElement == u"packageLanguage") {
        package.language = value;
        if (value.empty()) LOG(LOG_ERROR, "Error parsing Skyvane package language.");
    } else if (currentElement == u"packageSize") {
        // Zero and -1 are logged as errors but remain stored in packageSize, and the callback
        // still returns true.
        packageSize = DecimalValue<int64_t>(value);
        if (packageSize == 0 || packageSize == -1)
            LOG(LOG_ERROR, "Error parsing Skyvane package download size.");
    } else if (currentElement == u"updateLauncher") {
        // Exact match: "True" or "1" gives false. The same element's minimalVersion attribute is
        // handled in OnStartElement.
        updateLauncher = value == u"true";
    } else if (currentElement == u"programChannel") {
        package.channel = value;
        if (value.empty()) LOG(LOG_ERROR, "Error parsing Skyvane package Channel.");
    }
    return true;
}

// ---- SkyvaneConfigReader ----

namespace {

// Full element paths from the root, joined with the backslash OnStartElement uses. Comparing whole
// paths keeps a "directory" or "module" element elsewhere in the file from matching.
constexpr std::u16string_view kPatternDirectoryPath = u"configuration\\workingdirectories\\directory";
constexpr std::u16string_view kModulePath = u"configuration\\modules\\module";

// Absolute: a drive or scheme (a colon anywhere) as on Windows, or rooted at this platform's separator.
bool IsAbsoluteFolder(const std::u16string& path) {
    return path.find(u':') != std::u16string::npos || (!path.empty() && path[0] == platform::kPathSeparator);
}

}  // namespace

// For "%ROOT%\\pat" open is 0 and close is 5, so the name is the 4 characters between and 6
// characters are replaced. A lone "%", an empty name as in "%%", and an unset or empty variable
// leave the text untouched. The inserted value is not scanned again.
bool SkyvaneConfigReader::ExpandFirstVariable(std::u16string& text) {
    const size_t open = text.find(u'%');
    if (open == std::u16string::npos || open + 1 >= text.size()) return false;
    const size_t close = text.find(u'%', open + 1);
    if (close == std::u16string::npos) return false;
    const std::string name =
        platform::Utf16ToUtf8(std::u16string_view(text).substr(open + 1, close - open - 1));
    if (name.empty()) return false;
    const std::optional<std::string> value = platform::GetEnvironmentVariable(name.c_str());
    if (!value || value->empty()) return false;
    text.replace(open, close - open + 1, platform::Utf8ToUtf16(*value));
    return true;
}

bool SkyvaneConfigReader::Load(const std::u16string& path, const std::u16string& mainFolder) {
    XOrEncryptBufferProvider scrambledFile(path);
    DefaultXmlBufferProvider plainFile(path);
    return LoadFrom(scrambled ? static_cast<IXmlBufferProvider&>(scrambledFile) : plainFile, path,
                    mainFolder);
}

bool SkyvaneConfigReader::LoadFrom(IXmlBufferProvider& source, const std::u16string& name,
                                   const std::u16string& mainFolder) {
    const std::u16string patternBefore = patternFolder, serverBefore = nimbraServer;
    const bool enabledBefore = nimbraEnabled;
    // Path and module flag must start empty: leftovers from an interrupted parse would prefix
    // every path and stop both comparisons from matching.
    elementPath.clear();
    inNimbraModule = 0;

    const bool read = XmlReader::LoadFrom(source, name);
    elementPath.clear();
    inNimbraModule = 0;
    if (!read) {
        patternFolder = patternBefore;
        nimbraServer = serverBefore;
        nimbraEnabled = enabledBefore;
        return false;
    }

    // Done after the parse because the pattern element may be absent. An empty folder becomes
    // mainFolder itself, "pattern" is joined below it, and an absolute path stays as it is.
    if (!IsAbsoluteFolder(patternFolder)) {
        patternFolder = patternFolder.empty() ? mainFolder : JoinPath(mainFolder, patternFolder);
    }
    return true;
}

bool SkyvaneConfigReader::OnStartElement(const char16_t* name, const char16_t** attributes) {
    // The separator goes only between names, so the root's path is "configuration" with no leading
    // backslash.
    if (!elementPath.empty()) elementPath += u'\\';
    elementPath += name;
    if (EqualsNoCase(elementPath, kPatternDirectoryPath) &&
        EqualsNoCase(GetAttribute(attributes, u"name"), u"pattern")) {
        std::u16string folder = GetAttribute(attributes, u"path");
        // The result is deliberately unused: when nothing is expanded, folder still holds the
        // attribute's text, which is then stored as written.
        ExpandFirstVariable(folder);
        patternFolder = std::move(folder);
    } else if (EqualsNoCase(elementPath, kModulePath) &&
               EqualsNoCase(GetAttribute(attributes, u"name"), u"Nimbra")) {
        inNimbraModule = 1;
    }
    PushElement(name);
    return true;
}

bool SkyvaneConfigReader::OnEndElement(const char16_t* name) {
    // Must run before the path is cut, while elementPath still names the closing element. Elements
    // inside the module have longer paths, so their ends leave the flag set.
    if (inNimbraModule && EqualsNoCase(elementPath, kModulePath)) inNimbraModule = 0;
    // Drops the last name: "configuration\\modules\\module" is cut at index 21 and becomes
    // "configuration\\modules". With no backslash the root itself is closing, and the path becomes
    // empty.
    const size_t cut = elementPath.rfind(u'\\');
    if (cut == std::u16string::npos) {
        elementPath.clear();
    } else {
        elementPath.erase(cut);
    }
    PopElement(name);
    return true;
}

bool SkyvaneConfigReader::OnText(const char16_t* text, size_t length) {
    // Text counts only inside the Nimbra module, since other modules may have "enable" or "server"
    // elements of their own.
    if (!inNimbraModule) return true;
    if (currentElement == u"enable") {
        nimbraEnabled = std::u16string_view(text, length) == u"true";
    } else if (currentElement == u"server") {
        nimbraServer.assign(text, length);
    }
    return true;
}
