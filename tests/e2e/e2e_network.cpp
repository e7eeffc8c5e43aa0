// A silent run of the built launcher in a fresh deployment, reaching the product server stand-in over
// HTTPS through its signed libcurl.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/LocalServers.h"
#include "support/ProcessRunner.h"
#include "support/TestDeployment.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

TEST(LauncherNetwork, SilentRunPassesTheNetworkTestAgainstTheProductServer) {
    LauncherDeployment deployment;
    const fs::path deploy = deployment.deploy();
    WriteFile(deployment.served() / "skyvane/skyvane.ini.xml",
              "<skyvane><packageVersion>0.0.0</packageVersion></skyvane>\n");
    const std::string base = deployment.StartServer();
    ASSERT_FALSE(base.empty());
    deployment.InstallTransferLibraries(false);
    ASSERT_FALSE(HasFailure()) << "libcurl was not signed";
    deployment.TrustTestAuthority();
    deployment.WriteConfig(
        "<SkyvaneServerURL>" + base +
        "skyvane/</SkyvaneServerURL>"
        "<PackageVersionFile>skyvane.ini.xml</PackageVersionFile><SkyvanePath>./Skyvane</SkyvanePath>"
        "<BackupPath>./Backup</BackupPath><VID>e2e</VID>");

    auto result = deployment.Run({"SilentUpdate"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::string log = deployment.Log();
    auto lines = SplitLines(log);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(LogCapture::Message(lines[0]),
              "===== [1.62.1.1133][" + (deploy / "../SKVLauncher.log").string() + "] LOG START =====");
    EXPECT_EQ(LogCapture::Message(lines[1]), "Meet SilentUpdate flow");
    EXPECT_NE(lines[1].find("[Downloader/DownUI.cpp("), std::string::npos);
    EXPECT_TRUE(fs::is_directory(deploy / "Backup")) << "the run got through its initialisation";
    EXPECT_TRUE(fs::is_directory(deploy / "Skyvane"));
    EXPECT_TRUE(Logged(log, "Test connection successful.")) << log;
    EXPECT_EQ(log.find("Unable to access internet"), std::string::npos) << log;
    EXPECT_FALSE(deployment.server().WaitForLine("GET /skyvane/skyvane.ini.xml 200").empty());
    // The exit code is 0 whatever happened: the run's end shows in its log. Nothing is installed and
    // the server's "0.0.0" is no version, so the package step ends the run (LR_INTERNAL_ERROR) before
    // any launch.
    EXPECT_EQ(LogCapture::Message(lines.back()), "Error checking for Skyvane program new version info.")
        << log;
    EXPECT_EQ(log.find("Launching Skyvane ..."), std::string::npos) << log;
}

}  // namespace
