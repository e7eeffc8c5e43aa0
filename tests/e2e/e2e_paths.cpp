// A launcher started from a folder whose name is not valid UTF-8 refuses to run: the wide form of such
// a path names another folder, and it would create its folders and files there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/ProcessRunner.h"
#include "support/TestDeployment.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

TEST(LauncherPaths, APathThatIsNotValidUtf8IsRefusedWithAClearError) {
    TempDir top;
    const fs::path root = top.path() / "root";
    fs::create_directories(root / "run");
    const std::string invalid = "deploy\xff";
    const fs::path valid = top.path() / "deploy";
    const fs::path bad = top.path() / invalid;
    for (const fs::path& folder : {valid, bad}) {
        fs::create_directories(folder);
        fs::copy_file(BuiltProgram("SKVLauncher"), folder / "SKVLauncher");
        WriteFile(
            folder / "DLConfig.src.xml",
            "<DLConfig><SkyvanePath>./Skyvane</SkyvanePath><BackupPath>./Backup</BackupPath></DLConfig>");
        auto scramble =
            RunProcess(BuiltProgram("skv-scramble"), {"DLConfig.src.xml", "DLConfig.xml"}, folder.string());
        ASSERT_EQ(scramble.exitCode, 0) << scramble.output;
    }
    const std::map<std::string, std::string> env = {{"SKYVANE_SYSTEM_ROOT", root.string()},
                                                    {"XDG_RUNTIME_DIR", (root / "run").string()}};
    const struct {
        const char* name;
        fs::path program, folder;
        std::string problem;
    } cases[] = {
        {"current folder", valid / "SKVLauncher", bad, "the current folder \"" + bad.string() + "\""},
        {"program's path", bad / "SKVLauncher", valid,
         "the program's path \"" + (bad / "SKVLauncher").string() + "\""},
    };
    for (const auto& c : cases) {
        auto result = RunProcess(c.program.string(), {"SilentUpdate"}, c.folder.string(), env);
        EXPECT_EQ(result.exitCode, 123) << c.name << ": " << result.output;
        EXPECT_EQ(result.output,
                  "SKVLauncher: " + c.problem +
                      " is not valid UTF-8 and cannot be represented exactly; it does not run from there\n")
            << c.name;
    }
    // Nothing was created: not in the folders, not beside them under the replacement character's name.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(top.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"deploy", invalid, "root"}));
    for (const fs::path& folder : {valid, bad}) {
        EXPECT_FALSE(fs::exists(folder / "Backup"));
        EXPECT_FALSE(fs::exists(folder / "Skyvane"));
    }
}

// Run as root from a deployment folder every user may write, the launcher stops before it reads
// anything there, and says why on standard error and in its log.
TEST(LauncherPaths, AsRootADeploymentFolderOthersCanWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a root run refuses";
    LauncherDeployment deployment;
    deployment.WriteConfig(TestDeployment::kDefaultSettings);
    const fs::path deploy = deployment.deploy();
    ASSERT_EQ(::chmod(deploy.c_str(), 0777), 0);
    auto result = deployment.Run({"SilentUpdate"});
    EXPECT_EQ(result.exitCode, 0) << "silent mode always exits with 0";
    const std::string problem = deploy.string() + " is writable by every user";
    EXPECT_NE(result.output.find("SKVLauncher: refused as root: " + problem +
                                 "; only root may be able to change it\n"),
              std::string::npos)
        << result.output;
    const std::string log = deployment.Log();
    EXPECT_TRUE(Logged(log, "Refused as root: " + problem + "; only root may be able to change it")) << log;
    EXPECT_TRUE(Logged(log, "Failed loading configuration")) << log;
    EXPECT_FALSE(fs::exists(deploy / "Skyvane"));
    EXPECT_FALSE(fs::exists(deploy / "Backup"));
}

}  // namespace
