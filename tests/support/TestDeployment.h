// A launcher deployment folder, made the current directory, with a scrambled "DLConfig.xml".
#pragma once

#include <filesystem>
#include <string>

#include "support/ScopedCurrentDirectory.h"
#include "support/TestSupport.h"

namespace skvtest {

class TestDeployment {
public:
    // Settings every run needs: the program and backup folders inside the deployment.
    static constexpr const char* kDefaultSettings =
        "<SkyvanePath>./Skyvane</SkyvanePath><BackupPath>./Backup</BackupPath>"
        "<ModulePath>./Skyvane/modules</ModulePath><TDWLibraryPath>./tdw</TDWLibraryPath>"
        "<PackageFileName>SkyvanePackage.exe</PackageFileName><PackageVersionFile>skyvane.ini.xml</"
        "PackageVersionFile>"
        "<VID>test-vendor</VID>";

    explicit TestDeployment(const std::string& settings = kDefaultSettings);
    const std::filesystem::path& folder() const { return folder_; }

    // Writes "DLConfig.xml" scrambled, the settings inside a root element.
    void WriteConfig(const std::string& settings);
    // A sound installation as the default settings place it: the installed version file
    // "Skyvane/skyvane.ini.xml" and a backup package "Backup/SkyvanePackage.exe" of the size it
    // records (the backup's version file too), the scanner's "config.xml" (ScannerConfig) and the
    // update library stand-in in "tdw" (no component is configured, so none is required).
    void WriteInstallation(const std::string& version = "1.0.0", const std::string& language = "en",
                           const std::string& channel = "demo", size_t packageSize = 64);
    // The update library stand-in in "tdw".
    void InstallUpdateLibrary();
    // A minimal scanner configuration, scrambled as the scanner keeps it.
    static std::string ScannerConfig();
    // Writes any file of the deployment scrambled.
    void WriteScrambled(const std::filesystem::path& relative, const std::string& content);

private:
    TempDir dir_;
    std::filesystem::path folder_;
    ScopedCurrentDirectory cwd_;
};

}  // namespace skvtest
