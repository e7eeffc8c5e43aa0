// Silent runs of the built launcher against the product server stand-in: a package published on the
// server is installed, a newer one replaces it, and an unchanged one is left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/LocalServers.h"
#include "support/ProcessRunner.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

class SilentPackageRun : public testing::Test {
protected:
    SilentPackageRun()
        : deploy(top.path() / "deploy"), root(top.path() / "root"), served(top.path() / "server") {
        fs::create_directories(deploy);
        fs::create_directories(root / "run");
        fs::create_directories(served / "skyvane");
        const TlsServerIdentity& tls = TlsServerIdentity::Get();
        server = std::make_unique<BackgroundProcess>(
            BuiltProgram("skv-product-server"),
            std::vector<std::string>{"--cert", tls.certPath, "--key", tls.keyPath, "--root",
                                     served.string()});
        std::string listening = server->WaitForLine("listening https://127.0.0.1:");
        EXPECT_FALSE(listening.empty()) << "the product server did not start";
        base = listening.substr(listening.find("https://"));

        fs::copy_file(BuiltProgram("SKVLauncher"), deploy / "SKVLauncher");
        const char* libraries[][2] = {{"/usr/lib/x86_64-linux-gnu/libcurl.so.4", "libcurl.dll"},
                                      {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "libeay32.dll"},
                                      {"/usr/lib/x86_64-linux-gnu/libssl.so.3", "ssleay32.dll"}};
        for (const auto& [system, name] : libraries) {
            fs::copy_file(system, deploy / name);
            EXPECT_TRUE(TestPki::Sign((deploy / name).string(), TestPki::Get().Maker()));
        }
        TestPki::Get().InstallTrustAnchors(root.string());
        fs::copy_file(tls.caPath, deploy / "curl-ca-bundle.crt");
        WriteFile(
            top.path() / "DLConfig.src.xml",
            "<DLConfig><SkyvaneServerURL>" + base +
                "skyvane/</SkyvaneServerURL><PackageVersionFile>skyvane.ini.xml</PackageVersionFile>"
                "<PackageFileName>SkyvanePackage.exe</PackageFileName><SkyvanePath>./Skyvane</SkyvanePath>"
                "<BackupPath>./Backup</BackupPath><TDWLibraryPath>./tdw</TDWLibraryPath><VID>e2e</VID></"
                "DLConfig>");
        // The update library: the integrity confirmation initialises the component manager with it.
        fs::create_directories(deploy / "tdw");
        fs::copy_file(BuiltProgram("RuRoruve64.dll"), deploy / "tdw/RuRoruve64.dll");
        auto scramble =
            RunProcess(BuiltProgram("skv-scramble"),
                       {(top.path() / "DLConfig.src.xml").string(), "DLConfig.xml"}, deploy.string());
        EXPECT_EQ(scramble.exitCode, 0) << scramble.output;
        // Every level of the launcher's own lines.
        WriteFile(
            root / "etc/skyvane/registry.reg",
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZorvikLabs\\Skyvane]\n"
            "\"DebugLevel\"=dword:22000fff\n");
    }

    // Packs a program folder holding "payload.txt" = version into the served package, with the
    // scanner's configuration (read after the package step) and whatever addFiles puts beside them.
    void Publish(const std::string& version,
                 const std::string& config = "<configuration><workingdirectories/></configuration>",
                 const std::function<void(const fs::path&)>& addFiles = {}) {
        const fs::path content = top.path() / ("content-" + version);
        WriteFile(content / "payload.txt", version);
        if (addFiles) addFiles(content);
        WriteFile(top.path() / "config.src.xml", config);
        auto scrambled = RunProcess(
            BuiltProgram("skv-scramble"),
            {(top.path() / "config.src.xml").string(), (content / "config.xml").string()}, top.str());
        ASSERT_EQ(scrambled.exitCode, 0) << scrambled.output;
        const SigningIdentity& maker = TestPki::Get().Maker();
        auto made = RunProcess(
            BuiltProgram("skv-package"),
            {"--folder", content.string(), "--out", (served / "skyvane/SkyvanePackage.exe").string(),
             "--version-file", (served / "skyvane/skyvane.ini.xml").string(), "--version", version,
             "--language", "en", "--channel", "e2e", "--key", maker.files.keyPath, "--cert",
             maker.files.chainPath},
            top.str());
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }

    // One silent run; returns its log.
    std::string RunSilent() {
        fs::remove(top.path() / "SKVLauncher.log");
        auto result = RunProcess(
            (deploy / "SKVLauncher").string(), {"SilentUpdate"}, deploy.string(),
            {{"SKYVANE_SYSTEM_ROOT", root.string()}, {"XDG_RUNTIME_DIR", (root / "run").string()}});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return ReadFile(top.path() / "SKVLauncher.log");
    }

    static bool Logged(const std::string& log, const std::string& message) {
        return log.find("] " + message + "[") != std::string::npos;
    }

    std::string Installed() const {
        return fs::exists(deploy / "Skyvane/payload.txt") ? ReadFile(deploy / "Skyvane/payload.txt")
                                                          : "<none>";
    }

    TempDir top;
    fs::path deploy, root, served;
    std::unique_ptr<BackgroundProcess> server;
    std::string base;
};

TEST_F(SilentPackageRun, InstallsThenUpdatesThenLeavesAnUnchangedPackageAlone) {
    Publish("1.0.0");
    std::string log = RunSilent();
    EXPECT_TRUE(Logged(log, "Local Skyvane version:Not-Found")) << log;
    EXPECT_TRUE(Logged(log, "Package extracted successfully.")) << log;
    EXPECT_EQ(Installed(), "1.0.0");

    Publish("1.0.1");
    log = RunSilent();
    EXPECT_TRUE(Logged(log, "Local Skyvane version:e2e-1.0.0(en)")) << log;
    EXPECT_TRUE(Logged(log, "Server Skyvane version:e2e-1.0.1(en)")) << log;
    EXPECT_TRUE(Logged(log, "Update Tray ...")) << log;
    EXPECT_TRUE(Logged(log, "Confirm program integrity before launch...")) << log;
    EXPECT_FALSE(Logged(log, "Skyvane missing some components. Quit now.")) << log;
    EXPECT_EQ(Installed(), "1.0.1");
    EXPECT_EQ(ReadFile(deploy / "Skyvane/skyvane.ini.xml"), ReadFile(served / "skyvane/skyvane.ini.xml"));
    EXPECT_EQ(ReadFile(deploy / "Backup/SkyvanePackage.exe"),
              ReadFile(served / "skyvane/SkyvanePackage.exe"));
    for (const char* name : {"libcurl.dll", "libeay32.dll", "ssleay32.dll"})
        EXPECT_EQ(ReadFile(deploy / "Skyvane" / name), ReadFile(deploy / name)) << name;

    log = RunSilent();
    EXPECT_TRUE(Logged(log, "Main program is up-to-date.")) << log;
    EXPECT_FALSE(Logged(log, "Start downloading package...")) << log;
}

TEST_F(SilentPackageRun, AFilterUpdateThatFailsThreeTimesDoesNotEndTheRun) {
    // The package carries the signed filter library; its configuration enables the filter.
    WriteFile(served / "nimbra/filter.ptn", std::string(4096, 'f'));
    WriteFile(served / "nimbra/version", "5\n");
    WriteFile(served / "nimbra/fail-pattern", "3\n");
    Publish("1.0.0",
            "<configuration><workingdirectories><directory name=\"pattern\" path=\"pattern\"/>"
            "</workingdirectories><modules><module name=\"Nimbra\"><enable>true</enable><server>" +
                base + "nimbra/</server></module></modules></configuration>",
            [](const fs::path& content) {
                fs::copy_file(BuiltProgram("NimbraHdler.dll"), content / "NimbraHdler.dll");
                EXPECT_TRUE(TestPki::Sign((content / "NimbraHdler.dll").string(), TestPki::Get().Maker()));
            });
    std::string log = RunSilent();
    EXPECT_TRUE(Logged(log, "Nimbra enabled. Update bloom filter now...")) << log;
    EXPECT_TRUE(Logged(log, "NimbraTryUpdateSmartFilterComponents() NIMBRA_NETWORK_ERROR detail(503)"))
        << log;
    // The run goes on to the integrity confirmation before the launch (which this bare package,
    // without a scanner, does not pass).
    EXPECT_TRUE(Logged(log, "Confirm program integrity before launch...")) << log;
    EXPECT_LT(log.find("NIMBRA_NETWORK_ERROR"), log.find("Confirm program integrity before launch..."))
        << log;
    EXPECT_FALSE(fs::exists(deploy / "Skyvane/pattern/nimbra.ptn"));

    // The service answers again: the next run brings the pattern.
    log = RunSilent();
    EXPECT_TRUE(Logged(log, "Nimbra updated successfully")) << log;
    EXPECT_EQ(ReadFile(deploy / "Skyvane/pattern/nimbra.ptn"), std::string(4096, 'f'));
}

}  // namespace
