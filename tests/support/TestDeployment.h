// Launcher deployment folders with a scrambled "DLConfig.xml": one made the current directory for
// the launcher's code in this process, one holding the built launcher that tests run as a child.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/LocalServers.h"
#include "support/ProcessRunner.h"
#include "support/ScopedCurrentDirectory.h"
#include "support/TestSupport.h"

namespace skvtest {

// Writes a file scrambled as the launcher and the scanner keep their configurations.
void WriteScrambledFile(const std::filesystem::path& path, const std::string& content);
// Whether a launcher log has a line whose message is exactly message.
bool Logged(const std::string& log, const std::string& message);

// A folder of a temporary folder ("deploy" unless named); the launcher's log goes beside it.
class DeploymentFolder {
public:
    explicit DeploymentFolder(const std::filesystem::path& relative = "deploy");
    const std::filesystem::path& top() const { return dir_.path(); }
    const std::filesystem::path& folder() const { return folder_; }

    // Writes "DLConfig.xml" scrambled, the settings inside a root element.
    void WriteConfig(const std::string& settings);
    // The update library stand-in in "tdw".
    void InstallUpdateLibrary();
    // Writes any file of the deployment scrambled.
    void WriteScrambled(const std::filesystem::path& relative, const std::string& content);

private:
    TempDir dir_;
    std::filesystem::path folder_;
};

class TestDeployment : public DeploymentFolder {
public:
    // Settings every run needs: the program and backup folders inside the deployment.
    static constexpr const char* kDefaultSettings =
        "<SkyvanePath>./Skyvane</SkyvanePath><BackupPath>./Backup</BackupPath>"
        "<ModulePath>./Skyvane/modules</ModulePath><TDWLibraryPath>./tdw</TDWLibraryPath>"
        "<PackageFileName>SkyvanePackage.exe</PackageFileName><PackageVersionFile>skyvane.ini.xml</"
        "PackageVersionFile>"
        "<VID>test-vendor</VID>";

    explicit TestDeployment(const std::string& settings = kDefaultSettings);

    // A sound installation as the default settings place it: the installed version file
    // "Skyvane/skyvane.ini.xml" and a backup package "Backup/SkyvanePackage.exe" of the size it
    // records (the backup's version file too), the scanner's "config.xml" (ScannerConfig) and the
    // update library stand-in in "tdw" (no component is configured, so none is required).
    void WriteInstallation(const std::string& version = "1.0.0", const std::string& language = "en",
                           const std::string& channel = "demo", size_t packageSize = 64);
    // A minimal scanner configuration, scrambled as the scanner keeps it.
    static std::string ScannerConfig();

private:
    ScopedCurrentDirectory cwd_;
};

// The built launcher deployed beside a private system root ("root") and a folder the product server
// can serve ("server"); each piece a test needs is added by its call.
class LauncherDeployment : public DeploymentFolder {
public:
    LauncherDeployment();
    // A launcher installed below root() (by the test, before it runs) in installedFolder, an absolute
    // path of the installed system such as "/var/lib/skyvane/launcher".
    explicit LauncherDeployment(const std::filesystem::path& installedFolder);
    std::filesystem::path deploy() const { return folder(); }
    std::filesystem::path root() const { return top() / "root"; }
    std::filesystem::path served() const { return top() / "server"; }

    // Starts the product server over served(); its address "https://127.0.0.1:N/", empty (and the
    // test failed) when it did not start.
    std::string StartServer();
    BackgroundProcess& server() { return *server_.process; }
    // Signed copies of the system's libcurl as "libcurl.dll" and, withCrypto, of its TLS libraries
    // as "libeay32.dll" and "ssleay32.dll".
    void InstallTransferLibraries(bool withCrypto = true);
    // The test authority as the system's trust anchors and as the transfers' "curl-ca-bundle.crt".
    void TrustTestAuthority(bool withCaBundle = true);
    // The window's strings and skin.
    void InstallWindowFiles();
    // Every level of the launcher's own lines, through the hive's "DebugLevel".
    void LogEverything();
    // A deployment that installs from the product server: the server started (unless it was), signed transfer
    // libraries, the test authority trusted, the configuration pointing at the server (with
    // moreSettings), the update library and every log level. Returns the server's address.
    std::string DeployWithServer(const std::string& moreSettings = {});
    // Packs content (with the scanner configuration config scrambled in as "config.xml") into the
    // served package "skyvane/SkyvanePackage.exe" and its version file, signed by the maker, with the
    // packaging tool packer (empty: the build's skv-package).
    [[nodiscard]] bool PublishPackage(
        const std::filesystem::path& content, const std::string& version,
        const std::string& config = "<configuration><workingdirectories/></configuration>",
        const std::string& packer = {});

    // The system root and runtime folder of a run.
    std::map<std::string, std::string> Environment() const;
    // Runs the launcher in the deployment with args; env is added to Environment().
    ProcessResult Run(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {});
    // One silent run (exit code 0 expected); returns its log.
    std::string RunSilent();
    std::string Log() const { return ReadFile(LogPath()); }
    std::filesystem::path LogPath() const { return folder().parent_path() / "SKVLauncher.log"; }

private:
    ProductServer server_;
};

}  // namespace skvtest
