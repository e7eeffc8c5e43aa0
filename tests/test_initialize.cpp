#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Downloader/Downloader.h"
#include "support/TestDeployment.h"
#include "support/TestSupport.h"

using skvtest::LogCapture;
using skvtest::TestDeployment;

namespace {

class Initialize : public testing::Test {
protected:
    skvtest::ScopedSystemRoot root;
    LogCapture log;
    TestDeployment deployment;
};

TEST_F(Initialize, LoadsTheConfigurationAndPreparesTheFolders) {
    ::umask(077);
    Downloader downloader;
    bool ok = downloader.Initialize();
    ::umask(022);
    ASSERT_TRUE(ok);
    EXPECT_EQ(downloader.initialized, 1u);
    EXPECT_EQ(downloader.config.scrambledConfig, 1u);

    struct stat backup {};
    ASSERT_EQ(stat((deployment.folder() / "Backup").c_str(), &backup), 0);
    EXPECT_EQ(backup.st_mode & 0777, 0755u) << "the backup folder gets the restrictive access list";
    EXPECT_TRUE(std::filesystem::is_directory(deployment.folder() / "Skyvane"));

    EXPECT_EQ(downloader.proxy.enabled, 0u);
    EXPECT_TRUE(log.Has("No usable proxy for TDW."));
    EXPECT_TRUE(log.Has("CONFIG:SKVMainPath\t" + (deployment.folder() / "Skyvane").string()));
    EXPECT_EQ(downloader.manager.progressContext, &downloader);
    EXPECT_EQ(downloader.errorLocation, 0u);
}

TEST_F(Initialize, FailuresRecordTheirLocation) {
    skvtest::WriteFile(deployment.folder() / "blocker", "a file, not a folder");
    std::filesystem::create_directory(deployment.folder() / "elsewhere");
    ASSERT_EQ(chmod((deployment.folder() / "elsewhere").c_str(), 0777), 0);  // anyone could swap its contents
    std::filesystem::create_directory_symlink(deployment.folder() / "elsewhere",
                                              deployment.folder() / "backup-link");
    ASSERT_EQ(mkfifo((deployment.folder() / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string config;  // empty: no DLConfig.xml at all
        bool scrambled;
        const char* line;
        uint32_t location, value;  // value 0: not checked
        bool mainFolderCreated;
    };
    const std::string base = "<SkyvanePath>./Skyvane</SkyvanePath>";
    const Case cases[] = {
        {"no configuration", "", true, "Failed loading configuration", 1133034000, 2, false},
        {"plain configuration", "<DLConfig>" + base + "</DLConfig>", false, "Failed loading configuration",
         1133034000, 0, false},
        {"backup folder below a file",
         "<DLConfig>" + base + "<BackupPath>./blocker/b</BackupPath></DLConfig>", true,
         "Error(3) creating backup folder.", 1133035000, 3, false},
        {"backup folder is a link to a folder others can write",
         "<DLConfig>" + base + "<BackupPath>./backup-link</BackupPath></DLConfig>", true,
         "Error(183) creating backup folder.", 1133035000, 183, false},
        {"main folder is a FIFO",
         "<DLConfig><SkyvanePath>./fifo</SkyvanePath><BackupPath>./Backup</BackupPath></DLConfig>", true,
         "Error creating Skyvane folder. err(183)", 1133035600, 183, false},
        {"main folder below a file",
         "<DLConfig><SkyvanePath>./blocker/s</SkyvanePath><BackupPath>./Backup</BackupPath></DLConfig>", true,
         "Error creating Skyvane folder. err(3)", 1133035600, 3, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(deployment.folder() / "DLConfig.xml");
        if (!c.config.empty()) {
            if (c.scrambled)
                deployment.WriteScrambled("DLConfig.xml", c.config);
            else
                skvtest::WriteFile(deployment.folder() / "DLConfig.xml", c.config);
        }
        Downloader downloader;
        EXPECT_FALSE(downloader.Initialize()) << c.name;
        EXPECT_TRUE(log.Has(c.line)) << c.name;
        EXPECT_EQ(downloader.errorLocation, c.location) << c.name;
        if (c.value) {
            EXPECT_EQ(downloader.errorValue, c.value) << c.name;
        }
        EXPECT_EQ(downloader.initialized, 0u);
        EXPECT_EQ(std::filesystem::exists(deployment.folder() / "Skyvane"), c.mainFolderCreated) << c.name;
    }

    // The same link to a folder only its owner can change: a backup folder moved to another disk.
    ASSERT_EQ(chmod((deployment.folder() / "elsewhere").c_str(), 0755), 0);
    deployment.WriteScrambled("DLConfig.xml",
                              "<DLConfig>" + base + "<BackupPath>./backup-link</BackupPath></DLConfig>");
    Downloader moved;
    EXPECT_TRUE(moved.Initialize());
    EXPECT_EQ(moved.errorLocation, 0u);
}

TEST_F(Initialize, StopsAtTheFirstComponentWithoutAnUpdater) {
    deployment.WriteConfig(std::string(TestDeployment::kDefaultSettings) +
                           "<Component name=\"Unknown1\" required=\"true\" doUpdate=\"true\"/>"
                           "<Component name=\"Unknown2\" required=\"true\" doUpdate=\"true\"/>");
    Downloader downloader;
    EXPECT_FALSE(downloader.Initialize());
    EXPECT_TRUE(log.Has("Downloader::Initialize() fail create updater (Unknown1)"));
    EXPECT_FALSE(log.Has("Downloader::Initialize() fail create updater (Unknown2)"));
    EXPECT_EQ(downloader.errorLocation, 0u) << "no location for this failure";
    EXPECT_EQ(downloader.initialized, 0u);
}

}  // namespace
