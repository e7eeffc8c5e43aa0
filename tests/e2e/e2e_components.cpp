// Silent runs of the built launcher that bring the scan components up to date from the product
// server's component-update service, through the signed update-library stand-in.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/ComponentWorld.h"
#include "support/LocalServers.h"
#include "support/ProcessRunner.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

constexpr uint32_t kQuarraEngine = 0x20000100;
constexpr uint32_t kQuarraPattern = 4;
constexpr uint32_t kWhitelist = 0x40800000;

class SilentComponentRun : public testing::Test {
protected:
    SilentComponentRun()
        : deploy(top.path() / "deploy"), root(top.path() / "root"), served(top.path() / "server") {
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

        fs::create_directories(deploy / "tdw");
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
        // The update library, checked against the allow list before it is loaded.
        fs::copy_file(BuiltProgram("RuRoruve64.dll"), deploy / "tdw/RuRoruve64.dll");
        EXPECT_TRUE(TestPki::Sign((deploy / "tdw/RuRoruve64.dll").string(), TestPki::Get().Maker()));
        WriteFile(deploy / "tdw/tdwcfg.ini", "check_file_signature=1\n");
        fs::copy_file(tls.caPath, deploy / "tdw/ca-bundle.crt");
        WriteFile(
            top.path() / "DLConfig.src.xml",
            "<DLConfig><SkyvaneServerURL>" + base + "skyvane/</SkyvaneServerURL><TDWServerURL>" + base +
                "tdw/</TDWServerURL><PackageVersionFile>skyvane.ini.xml</PackageVersionFile>"
                "<PackageFileName>SkyvanePackage.exe</PackageFileName><SkyvanePath>./Skyvane</SkyvanePath>"
                "<ModulePath>./Skyvane/modules</ModulePath><TDWLibraryPath>./tdw</TDWLibraryPath>"
                "<BackupPath>./Backup</BackupPath><VID>e2e</VID><Components>"
                "<Component name=\"QuarraEngine\" required=\"true\" doUpdate=\"true\"/>"
                "<Component name=\"QuarraPattern\" required=\"true\" doUpdate=\"true\"/>"
                "<Component name=\"WhitelistPattern\" required=\"true\" doUpdate=\"true\"/>"
                "</Components></DLConfig>");
        EXPECT_EQ(Run("skv-scramble", {(top.path() / "DLConfig.src.xml").string(), "DLConfig.xml"}), 0);
        WriteFile(
            root / "etc/skyvane/registry.reg",
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZorvikLabs\\Skyvane]\n"
            "\"DebugLevel\"=dword:22000fff\n");

        // The program package, whose configuration names the pattern folder.
        const fs::path content = top.path() / "content";
        WriteFile(content / "payload.txt", "1.0.0");
        WriteFile(top.path() / "config.src.xml",
                  "<configuration><workingdirectories><directory name=\"pattern\" path=\"pattern\"/>"
                  "</workingdirectories></configuration>");
        EXPECT_EQ(Run("skv-scramble",
                      {(top.path() / "config.src.xml").string(), (content / "config.xml").string()}),
                  0);
        const SigningIdentity& maker = TestPki::Get().Maker();
        EXPECT_EQ(Run("skv-package", {"--folder", content.string(), "--out",
                                      (served / "skyvane/SkyvanePackage.exe").string(), "--version-file",
                                      (served / "skyvane/skyvane.ini.xml").string(), "--version", "1.0.0",
                                      "--language", "en", "--channel", "e2e", "--key", maker.files.keyPath,
                                      "--cert", maker.files.chainPath}),
                  0);
    }

    int Run(const std::string& program, const std::vector<std::string>& args) {
        auto result = RunProcess(BuiltProgram(program), args, deploy.string());
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return result.exitCode;
    }

    void Publish(uint32_t type, const std::string& version, const std::string& name,
                 const std::string& bytes) {
        char folder[9];
        std::snprintf(folder, sizeof folder, "%08x", type);
        fs::path published = served / "tdw" / folder;
        fs::remove_all(published);
        WriteFile(published / "version", version + "\n");
        WriteFile(published / "files" / name, bytes);
    }

    void PublishEngine(const std::string& version) {
        fs::path engine = top.path() / ("engine-" + version) / "Quarra64.dll";
        ASSERT_TRUE(CopyEngineWithVersion(BuiltProgram("Quarra64.dll"), engine, kQuarraMarker, version));
        ASSERT_TRUE(TestPki::Sign(engine.string(), TestPki::Get().Maker()));
        Publish(kQuarraEngine, version, "Quarra64.dll", ReadFile(engine));
    }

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

    std::vector<std::string> Patterns() const {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(deploy / "Skyvane/pattern"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir top;
    fs::path deploy, root, served;
    std::unique_ptr<BackgroundProcess> server;
    std::string base;
};

TEST_F(SilentComponentRun, InstallsPublishedComponentsThenUpdatesTheNewerOnes) {
    PublishEngine("6.0.1195");
    Publish(kQuarraPattern, "1795", "qrvpat.1795", PatternBytes(1795));
    Publish(kWhitelist, "45", "zvwlchk.ptn", PatternBytes(45));
    std::string first = RunSilent();
    ASSERT_TRUE(Logged(first, "TDW library loaded")) << first;
    EXPECT_TRUE(
        Logged(first, "Component[1] klass(3)type(00000004)act(80) origin(0000.0000)result(1795.0000)."))
        << first;
    EXPECT_TRUE(Logged(first, "TDWUpdateManager::Update() update succeed:")) << first;
    EXPECT_EQ(Patterns(), (std::vector<std::string>{"qrvpat.1795", "zvwlchk.ptn"}));

    // Newer engine and pattern; the whitelist stays.
    PublishEngine("6.1.1203");
    Publish(kQuarraPattern, "1796", "qrvpat.1796", PatternBytes(1796));
    std::string second = RunSilent();
    EXPECT_TRUE(
        Logged(second, "Component[0] klass(2)type(20000100)act(2) origin(0006.0000)result(0006.0001)."))
        << second;
    EXPECT_TRUE(
        Logged(second, "Component[1] klass(3)type(00000004)act(2) origin(1795.0000)result(1796.0000)."))
        << second;
    EXPECT_TRUE(
        Logged(second, "Component[1] klass(3)type(00000004)act(80) origin(1795.0000)result(1796.0000)."))
        << second;
    EXPECT_TRUE(
        Logged(second, "Component[2] klass(3)type(40800000)act(80) origin(0045.0000)result(0045.0000)."))
        << second;
    EXPECT_TRUE(Logged(second, "Only 1 copy of qrvpat. pattern kept")) << second;
    EXPECT_EQ(Patterns(), (std::vector<std::string>{"qrvpat.1796", "zvwlchk.ptn"}));
    EXPECT_NE(ReadFile(deploy / "Skyvane/modules/Quarra64.dll").find("SKV-QUARRA-ENGINE-VERSION=6.1.1203"),
              std::string::npos);
    EXPECT_FALSE(server->WaitForLine("GET /tdw/00000004/files/qrvpat.1796 200").empty());
}

TEST_F(SilentComponentRun, AnUpdateLibraryByAnotherSignerIsNotLoadedAndNothingChanges) {
    ASSERT_TRUE(TestPki::Sign((deploy / "tdw/RuRoruve64.dll").string(), TestPki::Get().MakerEurope()));
    Publish(kQuarraPattern, "1795", "qrvpat.1795", PatternBytes(1795));
    std::string log = RunSilent();
    EXPECT_TRUE(Logged(log, "Fail Loading TDW library")) << log;
    EXPECT_TRUE(Logged(log, "Failed TDWUpdateManager::InitializeUpdaters()")) << log;
    EXPECT_FALSE(fs::exists(deploy / "Skyvane/pattern/qrvpat.1795"));
}

}  // namespace
