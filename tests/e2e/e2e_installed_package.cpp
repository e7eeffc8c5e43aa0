// The Debian package unpacked into a private system root: its launcher, run from its installed
// folder, installs a program package published with its own packaging tool.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/ProcessRunner.h"
#include "support/TestDeployment.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

// The package the build's "deb_build" test made.
fs::path BuiltDebianPackage() {
    // Stays empty when the folder holds no package, which the callers check with ASSERT_FALSE.
    // With several packages the failure is recorded and the last one listed is returned.
    fs::path found;
    for (const auto& entry : fs::directory_iterator(SKV_BINARY_DIR "/package")) {
        if (entry.path().extension() != ".deb") continue;
        EXPECT_TRUE(found.empty()) << "more than one package: " << found << " " << entry.path();
        found = entry.path();
    }
    return found;
}

TEST(InstalledPackage, SilentRunFromTheInstalledFolderInstallsAPublishedVersion) {
    const fs::path deb = BuiltDebianPackage();
    ASSERT_FALSE(deb.empty()) << "no .deb in " SKV_BINARY_DIR "/package";
    // The deployment folder is placed where the package installs its launcher, so unpacking into
    // root() fills deploy() as well.
    LauncherDeployment deployment("/var/lib/skyvane/launcher");
    // With -x, dpkg only extracts the files: it runs no maintainer scripts and registers nothing,
    // so the host system stays as it was.
    ProcessResult unpacked = RunProcess("/usr/bin/dpkg", {"-x", deb.string(), deployment.root().string()},
                                        deployment.top().string());
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.output;
    // Checked before DeployWithServer adds its own files to the folder, so that a launcher missing
    // from the package is noticed here.
    ASSERT_TRUE(fs::exists(deployment.deploy() / "SKVLauncher"));

    deployment.DeployWithServer();
    // The installed update-library stand-in instead of the build's.
    fs::copy_file(deployment.root() / "usr/lib/skyvane/maker/RuRoruve64.dll",
                  deployment.deploy() / "tdw/RuRoruve64.dll", fs::copy_options::overwrite_existing);
    const fs::path content = deployment.top() / "content";
    WriteFile(content / "payload.txt", "1.0.4");
    // The installed skv-package must find the installed self-extractor beside itself.
    ASSERT_TRUE(deployment.PublishPackage(content, "1.0.4",
                                          "<configuration><workingdirectories/></configuration>",
                                          (deployment.root() / "usr/bin/skv-package").string()));

    const std::string log = deployment.RunSilent();
    // The log is written one level above the launcher's folder, here /var/lib/skyvane inside the
    // private root.
    EXPECT_TRUE(fs::exists(deployment.root() / "var/lib/skyvane/SKVLauncher.log"));
    EXPECT_TRUE(Logged(log, "Package extracted successfully.")) << log;
    // The payload's text is its version number, so reading it back tells which package was
    // installed.
    EXPECT_EQ(ReadFile(deployment.deploy() / "Skyvane/payload.txt"), "1.0.4") << log;
    EXPECT_EQ(ReadFile(deployment.deploy() / "Skyvane/skyvane.ini.xml"),
              ReadFile(deployment.served() / "skyvane/skyvane.ini.xml"));
}

// The installed publishing tool finds the installed self-extractor beside itself.
TEST(InstalledPackage, ThePublishingToolWritesAServerFolder) {
    const fs::path deb = BuiltDebianPackage();
    ASSERT_FALSE(deb.empty()) << "no .deb in " SKV_BINARY_DIR "/package";
    TempDir dir;
    // A plain folder is enough as the root, since only the publishing tool runs here and no
    // launcher is deployed.
    const fs::path root = dir.path() / "root";
    ProcessResult unpacked = RunProcess("/usr/bin/dpkg", {"-x", deb.string(), root.string()}, dir.str());
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.output;
    WriteFile(dir.path() / "program/payload.txt", "1.0.5");
    const SigningIdentity& maker = TestPki::Get().Maker();
    // The folder name "program" is relative and resolves against the working directory passed
    // last, where the payload was just written. The certificate argument is the maker's chain
    // file.
    ProcessResult made = RunProcess(
        (root / "usr/bin/skv-publish").string(),
        {"--out", (dir.path() / "site").string(), "--folder", "program", "--version", "1.0.5", "--language",
         "en", "--channel", "e2e", "--key", maker.files.keyPath, "--cert", maker.files.chainPath},
        dir.str());
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // The package must begin with the self-extractor's exact bytes, so only the first stub.size()
    // bytes are compared; what follows them is left out. A package shorter than the stub compares
    // unequal.
    const std::string stub = ReadFile(root / "usr/bin/skv-sfx");
    EXPECT_EQ(ReadFile(dir.path() / "site/skyvane/SkyvanePackage.exe").compare(0, stub.size(), stub), 0)
        << "the package starts with the installed self-extractor";
    // The closing "<" ends the match at the full version, so 1.0.50 would not pass for 1.0.5.
    EXPECT_NE(ReadFile(dir.path() / "site/skyvane/skyvane.ini.xml").find("<packageVersion>1.0.5<"),
              std::string::npos);
}

}  // namespace
