// What the launcher's end-to-end suites under Wine share, on top of what tests/win32/e2e/e2e-fixture.sh
// made: a deployment in the prefix's C: drive (the fixture's signed files, a scrambled "DLConfig.xml",
// the hive's log level), packages published on the fixture's product server, the token the launcher
// runs with, and its log read line by line.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "UnelevatedToken.h"
#include "common/XmlParser.h"
#include "platform/win32/WindowsApi.h"
#include "support/TestSupport.h"

namespace win32e2e {

inline std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Whether a launcher log has a line whose message is exactly message.
inline bool Logged(const std::string& log, const std::string& message) {
    return log.find("] " + message + "[") != std::string::npos;
}

using win32test::UnelevatedToken;

// A scrambled "DLConfig.xml" in deploy for the product server at serverUrl.
inline void WriteConfig(const std::filesystem::path& deploy, const std::string& serverUrl) {
    std::string config = "<?xml version=\"1.0\"?><DLConfig><SkyvaneServerURL>" + serverUrl +
                         "skyvane/</SkyvaneServerURL><PackageVersionFile>skyvane.ini.xml</"
                         "PackageVersionFile><PackageFileName>SkyvanePackage.exe</PackageFileName>"
                         "<SkyvanePath>./Skyvane</SkyvanePath><BackupPath>./Backup</BackupPath>"
                         "<TDWLibraryPath>./tdw</TDWLibraryPath><VID>e2e</VID>"
                         "<QLXURL>https://127.0.0.1/qlx/event?from=launcher</QLXURL></DLConfig>";
    ScrambleBytes(config.data(), config.size());
    skvtest::WriteFile(deploy / "DLConfig.xml", config);
}

// A fresh deployment in deploy below top (both emptied first) for the fixture's product server, with
// every log level on.
inline void LayOutDeployment(const std::filesystem::path& top, const std::filesystem::path& deploy) {
    const std::filesystem::path files = Env("SKV_E2E_FILES");
    ASSERT_FALSE(files.empty()) << "run through tests/win32/e2e/e2e-fixture.sh";
    std::error_code ignored;
    std::filesystem::remove_all(top, ignored);
    std::filesystem::create_directories(deploy);
    std::filesystem::copy(files, deploy, std::filesystem::copy_options::recursive);
    WriteConfig(deploy, Env("SKV_E2E_SERVER"));
    const DWORD everything = 0x22000fff;
    ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZorvikLabs\\Skyvane", L"DebugLevel",
                                REG_DWORD, &everything, sizeof everything),
              ERROR_SUCCESS);
}

// Serves the signed package named (one the fixture made) as version of channel "e2e" in English, in
// the site's folder (the one a deployment's configuration names).
inline void Publish(const std::string& package, const std::string& version,
                    const std::string& folder = "skyvane") {
    const std::filesystem::path served = std::filesystem::path(Env("SKV_E2E_SITE")) / folder;
    std::filesystem::create_directories(served);
    // (MinGW's copy_file refuses to overwrite even when asked to.)
    std::filesystem::remove(served / "SkyvanePackage.exe");
    std::filesystem::copy_file(std::filesystem::path(Env("SKV_E2E_PACKAGES")) / package,
                               served / "SkyvanePackage.exe");
    skvtest::WriteFile(served / "skyvane.ini.xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skyvane>\n  <packageVersion>" + version +
                           "</packageVersion>\n  <packageFilePath>SkyvanePackage.exe</packageFilePath>\n"
                           "  <packageLanguage>en</packageLanguage>\n  <packageSize>" +
                           std::to_string(std::filesystem::file_size(served / "SkyvanePackage.exe")) +
                           "</packageSize>\n  <programChannel>e2e</programChannel>\n  <updateLauncher "
                           "minimalVersion=\"1.0.0\">false</updateLauncher>\n</skyvane>\n");
}

// The version the installed program folder of deploy holds.
inline std::string InstalledVersion(const std::filesystem::path& deploy) {
    const std::filesystem::path payload = deploy / "Skyvane/payload.txt";
    return std::filesystem::exists(payload) ? skvtest::ReadFile(payload) : "<none>";
}

// What the program folder holds: nothing until a package is installed.
inline bool ProgramFolderEmpty(const std::filesystem::path& deploy) {
    const std::filesystem::path folder = deploy / "Skyvane";
    return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
}

}  // namespace win32e2e
