// Silent runs of the built launcher that bring the scan components up to date from the product
// server's component-update service, through the signed update-library stand-in.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/ComponentWorld.h"
#include "support/LocalServers.h"
#include "support/ProcessRunner.h"
#include "support/TestDeployment.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

// Component types as the update service numbers them. The launcher's log prints the same values as
// eight hex digits, so kQuarraPattern is looked for as type(00000004).
constexpr uint32_t kQuarraEngine = 0x20000100;
constexpr uint32_t kQuarraPattern = 4;
constexpr uint32_t kWhitelist = 0x40800000;

class SilentComponentRun : public testing::Test {
protected:
    // The server starts first because its address is written into the configuration. The checks
    // here are EXPECT_, as a fatal assertion cannot return from a constructor; a failed step is
    // recorded and the test body still runs.
    SilentComponentRun() {
        base = deployment.StartServer();
        deployment.DeployWithServer(
            "<TDWServerURL>" + base +
            "tdw/</TDWServerURL><ModulePath>./Skyvane/modules</ModulePath><Components>"
            "<Component name=\"QuarraEngine\" required=\"true\" doUpdate=\"true\"/>"
            "<Component name=\"QuarraPattern\" required=\"true\" doUpdate=\"true\"/>"
            "<Component name=\"WhitelistPattern\" required=\"true\" doUpdate=\"true\"/>"
            "</Components>");
        // The update library, checked against the allow list before it is loaded.
        EXPECT_TRUE(TestPki::Sign((deploy / "tdw/RuRoruve64.dll").string(), TestPki::Get().Maker()));
        WriteFile(deploy / "tdw/tdwcfg.ini", "check_file_signature=1\n");
        // The local server's certificate comes from a test authority, so that authority's
        // certificate goes beside the update library.
        fs::copy_file(TlsServerIdentity::Get().caPath, deploy / "tdw/ca-bundle.crt");

        // The program package, whose configuration names the pattern folder.
        const fs::path content = deployment.top() / "content";
        WriteFile(content / "payload.txt", "1.0.0");
        EXPECT_TRUE(deployment.PublishPackage(
            content, "1.0.0",
            "<configuration><workingdirectories><directory name=\"pattern\" path=\"pattern\"/>"
            "</workingdirectories></configuration>"));
    }

    void Publish(uint32_t type, const std::string& version, const std::string& name,
                 const std::string& bytes) {
        PublishComponent(served, type, version, {{name, bytes}});
    }

    // Serves a copy of the built engine stamped with version. Signing comes after stamping,
    // because changing the bytes later would break the signature, and the file is read last so
    // that the served bytes are the signed ones. The version in the folder name keeps two
    // published engines apart. A failed ASSERT_ leaves this helper only, not the calling test.
    void PublishEngine(const std::string& version) {
        fs::path engine = deployment.top() / ("engine-" + version) / "Quarra64.dll";
        ASSERT_TRUE(CopyEngineWithVersion(BuiltProgram("Quarra64.dll"), engine, kQuarraMarker, version));
        ASSERT_TRUE(TestPki::Sign(engine.string(), TestPki::Get().Maker()));
        Publish(kQuarraEngine, version, "Quarra64.dll", ReadFile(engine));
    }

    std::string RunSilent() { return deployment.RunSilent(); }

    // Directory order is unspecified, so the names are sorted before they are compared with a
    // fixed list. A missing pattern folder throws instead of giving an empty list.
    std::vector<std::string> Patterns() const {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(deploy / "Skyvane/pattern"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    LauncherDeployment deployment;
    // Both are initialised from deployment and must stay declared after it.
    const fs::path deploy = deployment.deploy(), served = deployment.served();
    std::string base;
};

TEST_F(SilentComponentRun, InstallsPublishedComponentsThenUpdatesTheNewerOnes) {
    PublishEngine("6.0.1195");
    Publish(kQuarraPattern, "1795", "qrvpat.1795", PatternBytes(1795));
    Publish(kWhitelist, "45", "zvwlchk.ptn", PatternBytes(45));
    std::string first = RunSilent();
    ASSERT_TRUE(Logged(first, "TDW library loaded")) << first;
    // Pattern 1795 is logged as 1795.0000, and origin 0000.0000 stands for a pattern that was not
    // there before the run.
    EXPECT_TRUE(
        Logged(first, "Component[1] klass(3)type(00000004)act(80) origin(0000.0000)result(1795.0000)."))
        << first;
    EXPECT_TRUE(Logged(first, "TDWUpdateManager::Update() update succeed:")) << first;
    EXPECT_EQ(Patterns(), (std::vector<std::string>{"qrvpat.1795", "zvwlchk.ptn"}));

    // Newer engine and pattern; the whitelist stays.
    PublishEngine("6.1.1203");
    Publish(kQuarraPattern, "1796", "qrvpat.1796", PatternBytes(1796));
    std::string second = RunSilent();
    // The log shows only the first two parts of an engine version: 6.0.1195 becomes 0006.0000 and
    // 6.1.1203 becomes 0006.0001.
    EXPECT_TRUE(
        Logged(second, "Component[0] klass(2)type(20000100)act(2) origin(0006.0000)result(0006.0001)."))
        << second;
    EXPECT_TRUE(
        Logged(second, "Component[1] klass(3)type(00000004)act(2) origin(1795.0000)result(1796.0000)."))
        << second;
    EXPECT_TRUE(
        Logged(second, "Component[1] klass(3)type(00000004)act(80) origin(1795.0000)result(1796.0000)."))
        << second;
    // Nothing newer than 45 was published for the whitelist, so its origin and result are equal.
    EXPECT_TRUE(
        Logged(second, "Component[2] klass(3)type(40800000)act(80) origin(0045.0000)result(0045.0000)."))
        << second;
    EXPECT_TRUE(Logged(second, "Only 1 copy of qrvpat. pattern kept")) << second;
    // Each pattern version has its own file name, so 1796 does not overwrite 1795; the old file
    // has to be removed for this list to match.
    EXPECT_EQ(Patterns(), (std::vector<std::string>{"qrvpat.1796", "zvwlchk.ptn"}));
    // The marker is searched in the installed file itself, which shows that the engine was
    // replaced and not merely logged as updated.
    EXPECT_NE(ReadFile(deploy / "Skyvane/modules/Quarra64.dll").find("SKV-QUARRA-ENGINE-VERSION=6.1.1203"),
              std::string::npos);
    EXPECT_FALSE(deployment.server().WaitForLine("GET /tdw/00000004/files/qrvpat.1796 200").empty());
}

TEST_F(SilentComponentRun, AnUpdateLibraryByAnotherSignerIsNotLoadedAndNothingChanges) {
    // Replaces the fixture's signature with one by a different identity, so the library is still
    // signed and only its signer differs.
    ASSERT_TRUE(TestPki::Sign((deploy / "tdw/RuRoruve64.dll").string(), TestPki::Get().MakerEurope()));
    Publish(kQuarraPattern, "1795", "qrvpat.1795", PatternBytes(1795));
    std::string log = RunSilent();
    EXPECT_TRUE(Logged(log, "Fail Loading TDW library")) << log;
    EXPECT_TRUE(Logged(log, "Failed TDWUpdateManager::InitializeUpdaters()")) << log;
    // A pattern was published above, so its absence shows that the run stopped short of installing
    // it.
    EXPECT_FALSE(fs::exists(deploy / "Skyvane/pattern/qrvpat.1795"));
}

}  // namespace
