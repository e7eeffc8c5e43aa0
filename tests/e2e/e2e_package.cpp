// Silent runs of the built launcher against the product server stand-in: a package published on the
// server is installed, a newer one replaces it, and an unchanged one is left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/LocalServers.h"
#include "support/ProcessRunner.h"
#include "support/SmallDisk.h"
#include "support/TestDeployment.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

class SilentPackageRun : public testing::Test {
protected:
    SilentPackageRun() : base(deployment.DeployWithServer()) {}

    // Packs a program folder holding "payload.txt" = version into the served package, with the
    // scanner's configuration (read after the package step) and whatever addFiles puts beside them.
    void Publish(const std::string& version,
                 const std::string& config = "<configuration><workingdirectories/></configuration>",
                 const std::function<void(const fs::path&)>& addFiles = {}) {
        const fs::path content = deployment.top() / ("content-" + version);
        WriteFile(content / "payload.txt", version);
        if (addFiles) addFiles(content);
        ASSERT_TRUE(deployment.PublishPackage(content, version, config));
    }

    std::string RunSilent() { return deployment.RunSilent(); }

    std::string Installed() const {
        return fs::exists(deploy / "Skyvane/payload.txt") ? ReadFile(deploy / "Skyvane/payload.txt")
                                                          : "<none>";
    }

    LauncherDeployment deployment;
    const fs::path deploy = deployment.deploy(), served = deployment.served();
    const std::string base;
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

// The disk under the main program folder fills part-way through a silent installation: the
// self-extractor fails on its failed writes, and the launcher rolls back to the previous package
// instead of counting a cut-short installation sound.
TEST_F(SilentPackageRun, FullDiskDuringTheInstallationRollsBack) {
    if (!CanMountSmallDisk()) GTEST_SKIP() << "needs the right to mount a tmpfs";
    Publish("1.0.0");
    RunSilent();
    ASSERT_EQ(Installed(), "1.0.0");
    const fs::path main = deploy / "Skyvane";
    size_t used = 0, largest = 0;
    for (const auto& entry : fs::recursive_directory_iterator(main)) {
        if (!entry.is_regular_file()) continue;
        used += entry.file_size();
        largest = std::max<size_t>(largest, entry.file_size());
    }
    Publish("1.0.1", "<configuration><workingdirectories/></configuration>",
            [](const fs::path& content) { WriteFile(content / "zeros.bin", std::string(16 << 20, '\0')); });
    SubjectResult run = RunInChild(
        [&](std::string& detail) {
            // Room for the previous package and a shared library's copy (replaced whole), not more.
            if (!MountSmallDisk(main, used + largest + (2 << 20), detail)) return false;
            const std::string log = RunSilent();
            detail = Installed();
            for (const char* line :
                 {"Error extracting package. sfx_err(5)", "Rolled back to a previous backup."})
                if (!Logged(log, line)) detail += std::string(", no \"") + line + "\"";
            if (fs::exists(main / "zeros.bin")) detail += ", zeros.bin left";
            return true;
        },
        120000);
    ASSERT_TRUE(run.ran && run.value) << run.detail;
    EXPECT_EQ(run.detail, "1.0.0");
}

}  // namespace
