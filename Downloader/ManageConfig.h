// The readers of the launcher's configuration ("DLConfig.xml"), of package version information and
// of the scanner's "config.xml".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/XmlParser.h"

struct ComponentEntry {
    std::u16string name;
    uint32_t required = 0;
    uint32_t doUpdate = 0;
};

// Every setting of "DLConfig.xml"; kept apart from the reader so a failed read can be undone whole.
struct DownloaderSettings {
    std::u16string SkyvanePath;
    std::u16string ModulePath;
    std::u16string packageUrl;  // not from the file: set once the version information is read
    std::u16string QLXURL;
    std::u16string VID;
    std::u16string migrateVID;
    std::vector<ComponentEntry> components;
    // Null-terminated names of the libraries copied into the main program folder.
    const char16_t* const* sharedFiles = kSharedFiles;
    std::u16string BackupPath;
    std::u16string PackageFileName;
    std::u16string TDWLibraryPath;
    std::u16string PackageVersionFile;
    std::u16string TDWServerURL;
    std::u16string SkyvaneServerURL;
    std::u16string SkyvaneWebsiteURL;

    static constexpr const char16_t* kSharedFiles[] = {u"libcurl.dll", u"libeay32.dll", u"ssleay32.dll",
                                                       nullptr};
};

class DownloaderConfig : public XmlReader<DefaultXmlBufferProvider>, public DownloaderSettings {
public:
    static constexpr const char16_t* kFileName = u"DLConfig.xml";

    // Reads "DLConfig.xml" from the current directory and logs the settings. On failure every
    // setting keeps the value it had before.
    bool LoadConfig();
    // The same from a source the caller made, its bytes those of the file as it reads (unscrambled).
    [[nodiscard]] bool LoadConfig(IXmlBufferProvider& source);

    bool OnStartElement(const char16_t* name, const char16_t** attributes) override;
    bool OnEndElement(const char16_t* name) override;
    bool OnText(const char16_t* text, size_t length) override;

    // Derived paths.
    std::u16string LocalVersionFilePath() const;
    std::u16string BackupVersionFilePath() const;
    std::u16string BackupPackagePath() const;
    std::u16string TempVersionFilePath() const;
    std::u16string VersionInfoUrl() const { return SkyvaneServerURL + PackageVersionFile; }

    // Set by the launcher's initialisation: read the file scrambled.
    uint32_t scrambledConfig = 0;
    // Set once the file itself was read scrambled: the settings are then those a later scrambled
    // read of the same file gives.
    uint32_t loadedScrambled = 0;
};

// ---- Package version information ----

struct PackageVersionInfo {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    std::u16string language;
    std::u16string channel;
};

// Order by major, minor, build; language and channel take no part.
int CompareVersions(const PackageVersionInfo& a, const PackageVersionInfo& b);

class SKVIniReader : public XmlReader<DefaultXmlBufferProvider> {
public:
    // On failure every field keeps the value it had before.
    bool Load(const std::u16string& path);
    [[nodiscard]] bool LoadFrom(IXmlBufferProvider& source, const std::u16string& name);

    // Fills the version numbers of record from text (major[.minor[.build]]).
    static bool ParseVersion(const std::u16string& text, PackageVersionInfo& record);

    bool OnStartElement(const char16_t* name, const char16_t** attributes) override;
    bool OnEndElement(const char16_t* name) override;
    bool OnText(const char16_t* text, size_t length) override;

    PackageVersionInfo package;
    int64_t packageSize = 0;
    std::u16string packageFilePath;
    bool updateLauncher = true;
    PackageVersionInfo minimum;
};

// ---- The scanner's configuration ----

class SkyvaneConfigReader : public XmlReader<DefaultXmlBufferProvider> {
public:
    // Reads the file and completes the pattern folder against mainFolder. On failure the fields
    // keep the values they had before.
    bool Load(const std::u16string& path, const std::u16string& mainFolder);
    // The same from a source the caller made, its bytes those of the file as it reads (unscrambled).
    [[nodiscard]] bool LoadFrom(IXmlBufferProvider& source, const std::u16string& name,
                                const std::u16string& mainFolder);

    // Replaces the first %NAME% in text by the environment variable's value; true when it did.
    static bool ExpandFirstVariable(std::u16string& text);

    bool OnStartElement(const char16_t* name, const char16_t** attributes) override;
    bool OnEndElement(const char16_t* name) override;
    bool OnText(const char16_t* text, size_t length) override;

    std::u16string elementPath;
    uint32_t scrambled = 0;
    std::u16string patternFolder;
    uint32_t inNimbraModule = 0;
    bool nimbraEnabled = false;
    std::u16string nimbraServer;
};
