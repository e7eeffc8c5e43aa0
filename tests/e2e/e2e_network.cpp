// A silent run of the built launcher in a fresh deployment, reaching the product server stand-in over
// HTTPS through its signed libcurl.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/LocalServers.h"
#include "support/ProcessRunner.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

TEST(LauncherNetwork, SilentRunPassesTheNetworkTestAgainstTheProductServer) {
    TempDir top;
    const fs::path deploy = top.path() / "deploy", root = top.path() / "root", served = top.path() / "server";
    fs::create_directories(deploy);
    fs::create_directories(root / "run");
    WriteFile(served / "skyvane/skyvane.ini.xml",
              "<skyvane><packageVersion>0.0.0</packageVersion></skyvane>\n");

    const TlsServerIdentity& tls = TlsServerIdentity::Get();
    BackgroundProcess server(BuiltProgram("skv-product-server"),
                             {"--cert", tls.certPath, "--key", tls.keyPath, "--root", served.string()});
    std::string listening = server.WaitForLine("listening https://127.0.0.1:");
    ASSERT_FALSE(listening.empty()) << "the product server did not start";
    const std::string base = listening.substr(listening.find("https://"));

    fs::copy_file(BuiltProgram("SKVLauncher"), deploy / "SKVLauncher");
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libcurl.so.4", deploy / "libcurl.dll");
    ASSERT_TRUE(TestPki::Sign((deploy / "libcurl.dll").string(), TestPki::Get().Maker()));
    TestPki::Get().InstallTrustAnchors(root.string());
    fs::copy_file(tls.caPath, deploy / "curl-ca-bundle.crt");
    WriteFile(
        top.path() / "DLConfig.src.xml",
        "<DLConfig><SkyvaneServerURL>" + base +
            "skyvane/</SkyvaneServerURL>"
            "<PackageVersionFile>skyvane.ini.xml</PackageVersionFile><SkyvanePath>./Skyvane</SkyvanePath>"
            "<BackupPath>./Backup</BackupPath><VID>e2e</VID></DLConfig>");
    auto scramble = RunProcess(BuiltProgram("skv-scramble"),
                               {(top.path() / "DLConfig.src.xml").string(), "DLConfig.xml"}, deploy.string());
    ASSERT_EQ(scramble.exitCode, 0) << scramble.output;

    auto result =
        RunProcess((deploy / "SKVLauncher").string(), {"SilentUpdate"}, deploy.string(),
                   {{"SKYVANE_SYSTEM_ROOT", root.string()}, {"XDG_RUNTIME_DIR", (root / "run").string()}});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::string log = ReadFile(top.path() / "SKVLauncher.log");
    auto lines = SplitLines(log);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(LogCapture::Message(lines[0]),
              "===== [1.62.1.1133][" + (deploy / "../SKVLauncher.log").string() + "] LOG START =====");
    EXPECT_EQ(LogCapture::Message(lines[1]), "Meet SilentUpdate flow");
    EXPECT_NE(lines[1].find("[Downloader/DownUI.cpp("), std::string::npos);
    EXPECT_TRUE(fs::is_directory(deploy / "Backup")) << "the run got through its initialisation";
    EXPECT_TRUE(fs::is_directory(deploy / "Skyvane"));
    EXPECT_NE(log.find("] Test connection successful.["), std::string::npos) << log;
    EXPECT_EQ(log.find("Unable to access internet"), std::string::npos) << log;
    EXPECT_FALSE(server.WaitForLine("GET /skyvane/skyvane.ini.xml 200").empty());
    // The exit code is 0 whatever happened: the run's end shows in its log. Nothing is installed and
    // the server's "0.0.0" is no version, so the package step ends the run (LR_INTERNAL_ERROR) before
    // any launch.
    EXPECT_EQ(LogCapture::Message(lines.back()), "Error checking for Skyvane program new version info.")
        << log;
    EXPECT_EQ(log.find("Launching Skyvane ..."), std::string::npos) << log;
}

}  // namespace
