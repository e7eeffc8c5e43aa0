/*
 * Lays out launcher deployments in temporary folders, and for LauncherDeployment runs the built
 * launcher there as a child. The base class makes the folder and writes the scrambled files;
 * TestDeployment makes that folder the current directory, while LauncherDeployment keeps a private
 * system root and a served folder beside it. DeployWithServer() joins the separate install steps,
 * PublishPackage() fills what the server hands out, and Run() passes the private root through the
 * environment. What a run needs must be in place before Run().
 */
#include "support/TestDeployment.h"

#include <gtest/gtest.h>

#include "common/XmlParser.h"
#include "support/TestPki.h"

namespace fs = std::filesystem;

namespace skvtest {

// Scrambling works in place, so it is done on a copy and the caller's text stays readable.
void WriteScrambledFile(const fs::path& path, const std::string& content) {
    std::string bytes = content;
    ScrambleBytes(bytes.data(), bytes.size());
    WriteFile(path, bytes);
}

// The "] " before and the "[" right after the message make it a whole match at the end: "done" is
// found in "] done[" but not in "] done again[".
bool Logged(const std::string& log, const std::string& message) {
    return log.find("] " + message + "[") != std::string::npos;
}

// relative may have several levels, as in "root/var/lib/x"; all of them are created.
DeploymentFolder::DeploymentFolder(const fs::path& relative) : folder_(dir_.path() / relative) {
    fs::create_directories(folder_);
}

// settings goes in as raw XML, so a value with "&" or "<" must come already escaped.
void DeploymentFolder::WriteConfig(const std::string& settings) {
    WriteScrambled("DLConfig.xml", "<?xml version=\"1.0\"?><DLConfig>" + settings + "</DLConfig>");
}

// Overwriting lets a test call this again, or before DeployWithServer(), which calls it too.
void DeploymentFolder::InstallUpdateLibrary() {
    fs::create_directories(folder_ / "tdw");
    fs::copy_file(BuiltProgram("RuRoruve64.dll"), folder_ / "tdw/RuRoruve64.dll",
                  fs::copy_options::overwrite_existing);
}

void DeploymentFolder::WriteScrambled(const fs::path& relative, const std::string& content) {
    WriteScrambledFile(folder_ / relative, content);
}

// The base class has created the folder by the time cwd_ enters it, and cwd_ is destroyed before
// the base removes the folder. The "./" paths of the settings are relative to this directory.
TestDeployment::TestDeployment(const std::string& settings) : cwd_(folder()) {
    WriteConfig(settings);
}

void TestDeployment::WriteInstallation(const std::string& version, const std::string& language,
                                       const std::string& channel, size_t packageSize) {
    // One text serves both version files, so the installed and the backup records agree. The
    // backup package is just packageSize letters, so its size matches the record (64 by default),
    // but it cannot be unpacked.
    const std::string xml = "<skyvane><packageVersion>" + version +
                            "</packageVersion><packageFilePath>SkyvanePackage.exe"
                            "</packageFilePath><packageLanguage>" +
                            language + "</packageLanguage><packageSize>" + std::to_string(packageSize) +
                            "</packageSize><programChannel>" + channel + "</programChannel></skyvane>\n";
    WriteFile(folder() / "Skyvane/skyvane.ini.xml", xml);
    WriteFile(folder() / "Backup/skyvane.ini.xml", xml);
    WriteFile(folder() / "Backup/SkyvanePackage.exe", std::string(packageSize, 'p'));
    WriteFile(folder() / "Skyvane/config.xml", ScannerConfig());
    InstallUpdateLibrary();
}

// The result is already scrambled: write it with WriteFile(), since WriteScrambledFile() would
// scramble it a second time. PublishPackage() takes its configuration as plain text instead.
std::string TestDeployment::ScannerConfig() {
    std::string bytes = "<configuration><workingdirectories/></configuration>";
    ScrambleBytes(bytes.data(), bytes.size());
    return bytes;
}

LauncherDeployment::LauncherDeployment() {
    fs::create_directories(root() / "run");
    fs::copy_file(BuiltProgram("SKVLauncher"), deploy() / "SKVLauncher");
}

// relative_path() drops the leading slash. Joining an absolute path would discard "root" and the
// temporary folder, and the deployment would land in the machine's real folder. With it,
// "/var/lib/skyvane/launcher" becomes "root/var/lib/skyvane/launcher" in the temporary folder, and
// LogPath() follows to "root/var/lib/skyvane".
LauncherDeployment::LauncherDeployment(const fs::path& installedFolder)
    : DeploymentFolder(fs::path("root") / installedFolder.relative_path()) {
    fs::create_directories(root() / "run");
}

std::string LauncherDeployment::StartServer() {
    // The server gets a folder that exists, even when nothing has been published yet.
    fs::create_directories(served());
    server_ = StartProductServer(served().string());
    EXPECT_FALSE(server_.base.empty()) << "the product server did not start";
    return server_.base;
}

void LauncherDeployment::InstallTransferLibraries(bool withCrypto) {
    // libcurl must stay first: without withCrypto the loop ends after one entry.
    const char* libraries[][2] = {{"/usr/lib/x86_64-linux-gnu/libcurl.so.4", "libcurl.dll"},
                                  {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "libeay32.dll"},
                                  {"/usr/lib/x86_64-linux-gnu/libssl.so.3", "ssleay32.dll"}};
    for (const auto& [system, name] : libraries) {
        // copy_file without options throws when the target exists, so this method, and
        // DeployWithServer() with it, can run once per deployment.
        fs::copy_file(system, deploy() / name);
        EXPECT_TRUE(TestPki::Sign((deploy() / name).string(), TestPki::Get().Maker()));
        if (!withCrypto) break;
    }
}

// Two separate authorities are involved: the anchors come from TestPki, which issues the signers,
// and the bundle from the TLS identity of the local servers.
void LauncherDeployment::TrustTestAuthority(bool withCaBundle) {
    TestPki::Get().InstallTrustAnchors(root().string());
    if (withCaBundle) fs::copy_file(TlsServerIdentity::Get().caPath, deploy() / "curl-ca-bundle.crt");
}

void LauncherDeployment::InstallWindowFiles() {
    fs::copy_file(SKV_SOURCE_DIR "/assets/dlstr.xml", deploy() / "dlstr.xml");
    fs::copy_file(SKV_SOURCE_DIR "/assets/Skyvane_downloader.bmp", deploy() / "Skyvane_downloader.bmp");
}

void LauncherDeployment::LogEverything() {
    // This replaces the whole hive file, so a test with registry values of its own must write them
    // together with this one, afterwards.
    WriteFile(root() / "etc/skyvane/registry.reg",
              "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZorvikLabs\\Skyvane]\n"
              "\"DebugLevel\"=dword:22000fff\n");
}

std::string LauncherDeployment::DeployWithServer(const std::string& moreSettings) {
    // A server the test started earlier is kept, and with it the address the test may already
    // hold.
    const std::string base = server_.process ? server_.base : StartServer();
    InstallTransferLibraries();
    TrustTestAuthority();
    WriteConfig("<SkyvaneServerURL>" + base +
                "skyvane/</SkyvaneServerURL><PackageVersionFile>skyvane.ini.xml</PackageVersionFile>"
                "<PackageFileName>SkyvanePackage.exe</PackageFileName><SkyvanePath>./Skyvane</SkyvanePath>"
                "<BackupPath>./Backup</BackupPath><TDWLibraryPath>./tdw</TDWLibraryPath><VID>e2e</VID>" +
                moreSettings);
    // The integrity confirmation initialises the component manager with the update library.
    InstallUpdateLibrary();
    LogEverything();
    return base;
}

bool LauncherDeployment::PublishPackage(const fs::path& content, const std::string& version,
                                        const std::string& config, const std::string& packer) {
    fs::create_directories(served() / "skyvane");
    // This writes into the caller's content folder and replaces a "config.xml" already there. It
    // must come before the packer reads the folder.
    WriteScrambledFile(content / "config.xml", config);
    const SigningIdentity& maker = TestPki::Get().Maker();
    ProcessResult made =
        RunProcess(packer.empty() ? BuiltProgram("skv-package") : packer,
                   {"--folder", content.string(), "--out", (served() / "skyvane/SkyvanePackage.exe").string(),
                    "--version-file", (served() / "skyvane/skyvane.ini.xml").string(), "--version", version,
                    "--language", "en", "--channel", "e2e", "--key", maker.files.keyPath, "--cert",
                    maker.files.chainPath},
                   top().string());
    // The expectation records the packer's output but does not stop the test; the caller has to
    // check the returned value for that.
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return made.exitCode == 0;
}

std::map<std::string, std::string> LauncherDeployment::Environment() const {
    return {{"SKYVANE_SYSTEM_ROOT", root().string()}, {"XDG_RUNTIME_DIR", (root() / "run").string()}};
}

ProcessResult LauncherDeployment::Run(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all = Environment();
    // A name given in env replaces the default, so a test can point a single run at another system
    // root.
    for (const auto& [name, value] : env) all[name] = value;
    return RunProcess((deploy() / "SKVLauncher").string(), args, deploy().string(), all);
}

std::string LauncherDeployment::RunSilent() {
    // Removing the old log first means the returned text holds this run alone. A log that does not
    // exist yet is no error here.
    fs::remove(LogPath());
    ProcessResult result = Run({"SilentUpdate"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return Log();
}

}  // namespace skvtest
