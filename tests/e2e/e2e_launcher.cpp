/*
 * Runs the built launcher once in an almost empty folder, with a configuration that names no
 * server, and checks how far it gets. The configuration is written as plain XML and passed through
 * skv-scramble, which has to succeed before the launcher starts. The log and the folders the run
 * creates are then examined.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/ProcessRunner.h"
#include "support/TestSupport.h"

namespace {

TEST(Launcher, SilentRunInAFreshDeploymentEndsWithZeroAndLogs) {
    skvtest::TempDir top;
    auto deploy = top.path() / "deploy";
    auto root = top.path() / "root";
    std::filesystem::create_directories(deploy);
    std::filesystem::create_directories(root / "run");
    std::filesystem::copy_file(skvtest::BuiltProgram("SKVLauncher"), deploy / "SKVLauncher");
    skvtest::WriteFile(top.path() / "DLConfig.src.xml",
                       "<DLConfig><SkyvanePath>./Skyvane</SkyvanePath><BackupPath>./Backup</BackupPath>"
                       "<VID>e2e</VID></DLConfig>");
    // The plain source stays outside the deployment; the relative output name lands in deploy, the
    // tool's working directory.
    auto scramble = skvtest::RunProcess(skvtest::BuiltProgram("skv-scramble"),
                                        {(top.path() / "DLConfig.src.xml").string(), "DLConfig.xml"}, deploy.string());
    ASSERT_EQ(scramble.exitCode, 0) << scramble.output;

    auto result = skvtest::RunProcess((deploy / "SKVLauncher").string(), {"SilentUpdate"}, deploy.string(),
                                      {{"SKYVANE_SYSTEM_ROOT", root.string()},
                                       {"XDG_RUNTIME_DIR", (root / "run").string()}});
    EXPECT_EQ(result.exitCode, 0) << result.output;

    auto lines = skvtest::SplitLines(skvtest::ReadFile(top.path() / "SKVLauncher.log"));
    // Fatal, because the next checks index the first two lines.
    ASSERT_GE(lines.size(), 2u);
    // The logged path keeps its "..": deploy/../SKVLauncher.log is the same file as the one read
    // from top.
    EXPECT_EQ(skvtest::LogCapture::Message(lines[0]),
              "===== [1.62.1.1133][" + (deploy / "../SKVLauncher.log").string() + "] LOG START =====");
    EXPECT_EQ(skvtest::LogCapture::Message(lines[1]), "Meet SilentUpdate flow");
    EXPECT_NE(lines[1].find("[Downloader/DownUI.cpp("), std::string::npos);
    // Neither folder existed before the run.
    EXPECT_TRUE(std::filesystem::is_directory(deploy / "Backup")) << "the run got through its initialisation";
    EXPECT_TRUE(std::filesystem::is_directory(deploy / "Skyvane"));
}

}  // namespace
