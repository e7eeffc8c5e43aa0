/*
 * Runs Downloader::Initialize() on prepared deployment folders and checks its result, its log
 * lines, its error fields and what it leaves on disk. The fixture supplies a working deployment; a
 * test then alters files, links, modes or owners and builds a new Downloader for each run.
 * Failures are told apart by errorLocation and errorValue, though one kind sets no location. The
 * loops reuse one deployment, so each case has to clear or undo what the case before it left
 * behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Downloader/Downloader.h"
#include "support/TestDeployment.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

using skvtest::LogCapture;
using skvtest::TestDeployment;

namespace {

// A fresh set of these is built for each test, so changes to the deployment do not leak into the
// next one. log covers the whole test and keeps the lines of all runs made in it.
class Initialize : public testing::Test {
protected:
    skvtest::ScopedSystemRoot root;
    LogCapture log;
    TestDeployment deployment;
};

TEST_F(Initialize, LoadsTheConfigurationAndPreparesTheFolders) {
    ::umask(077);
    // Built and initialized under a umask of 077, which would cut a plainly created folder down to
    // 0700. The usual mask is back before the first assertion, so a failure cannot leave the
    // strict one behind.
    Downloader downloader;
    bool ok = downloader.Initialize();
    ::umask(022);
    ASSERT_TRUE(ok);
    EXPECT_EQ(downloader.initialized, 1u);
    EXPECT_EQ(downloader.config.scrambledConfig, 1u);

    struct stat backup {};
    ASSERT_EQ(stat((deployment.folder() / "Backup").c_str(), &backup), 0);
    // Under that umask a mode of 0755 can only come from setting the permissions explicitly after
    // or apart from the creation.
    EXPECT_EQ(backup.st_mode & 0777, 0755u) << "the backup folder gets the restrictive access list";
    EXPECT_TRUE(std::filesystem::is_directory(deployment.folder() / "Skyvane"));

    EXPECT_EQ(downloader.proxy.enabled, 0u);
    EXPECT_TRUE(log.Has("No usable proxy for TDW."));
    EXPECT_TRUE(log.Has("CONFIG:SKVMainPath\t" + (deployment.folder() / "Skyvane").string()));
    // The manager holds the address of its downloader, so the object must stay where it is after
    // Initialize().
    EXPECT_EQ(downloader.manager.progressContext, &downloader);
    EXPECT_EQ(downloader.errorLocation, 0u);
}

TEST_F(Initialize, FailuresRecordTheirLocation) {
    // An ordinary file used as a parent folder in two cases: nothing can be created below it,
    // which gives error 3.
    skvtest::WriteFile(deployment.folder() / "blocker", "a file, not a folder");
    std::filesystem::create_directory(deployment.folder() / "elsewhere");
    ASSERT_EQ(chmod((deployment.folder() / "elsewhere").c_str(), 0777), 0);  // anyone could swap its contents
    std::filesystem::create_directory_symlink(deployment.folder() / "elsewhere",
                                              deployment.folder() / "backup-link");
    // A FIFO occupies its name without being a folder, so creating the main folder there gives
    // error 183.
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
    // The rows follow the order of the steps: configuration, backup folder, main folder. A row for
    // a later step needs valid settings for the earlier ones, which is why the main folder rows
    // name a usable ./Backup. A configuration that is not scrambled is refused like a missing one.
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
        // Removes the configuration of the case before, and for the first case the one that came
        // with the deployment. Otherwise the row without a configuration would load an old file.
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
        // No row expects the main folder, since even the last step fails before creating it. A
        // folder left by one case would also fail the cases after it.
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
    // Two components without an updater show where the loop stops: the first is logged, the second
    // is never reached.
    deployment.WriteConfig(std::string(TestDeployment::kDefaultSettings) +
                           "<Component name=\"Unknown1\" required=\"true\" doUpdate=\"true\"/>"
                           "<Component name=\"Unknown2\" required=\"true\" doUpdate=\"true\"/>");
    Downloader downloader;
    EXPECT_FALSE(downloader.Initialize());
    EXPECT_TRUE(log.Has("Downloader::Initialize() fail create updater (Unknown1)"));
    EXPECT_FALSE(log.Has("Downloader::Initialize() fail create updater (Unknown2)"));
    // Initialize() returned false and the location is still 0, so a caller must go by the return
    // value and not by errorLocation.
    EXPECT_EQ(downloader.errorLocation, 0u) << "no location for this failure";
    EXPECT_EQ(downloader.initialized, 0u);
}

// Run as root, the launcher trusts the deployment's folder and configuration, and the update
// library's folder, configuration and library, only when no one but root can change them.
TEST_F(Initialize, AsRootRefusesWhatAnotherUserCanChange) {
    namespace fs = std::filesystem;
    if (!skvtest::CanDropPrivileges()) GTEST_SKIP() << "needs root and a second user";
    const skvtest::UserIds nobody = skvtest::UnprivilegedUser();
    deployment.InstallUpdateLibrary();
    const fs::path top = deployment.top(), folder = deployment.folder(), tdw = folder / "tdw";
    // Written here so that the file exists for the row that changes its owner.
    skvtest::WriteFile(tdw / "tdwcfg.ini", "check_file_signature=1\n");
    fs::create_directory(top / "theirs");
    ASSERT_EQ(::chown((top / "theirs").c_str(), nobody.uid, nobody.gid), 0);
    // Others may pass through, so that what they may write they can reach.
    fs::permissions(top, fs::perms(0755));

    // The ways a path can come under another user's control. Each needs its own branch in the
    // switch below; the undo step treats the link separately and all the others alike.
    enum Change { TheirOwn, TheirGroupWrites, EveryoneWrites, EveryoneWritesSticky, LinkToTheirs };
    struct Case {
        const char* what;
        fs::path path;
        Change change;
        bool refused;
    };
    // The sticky bit keeps users from renaming or deleting entries that are not theirs, so it is
    // enough for a folder above the deployment. In the deployment folder itself others could still
    // add files, so there it does not help.
    const Case cases[] = {
        {"the deployment folder is theirs", folder, TheirOwn, true},
        {"the deployment folder is open to all, sticky or not", folder, EveryoneWritesSticky, true},
        {"a folder above the deployment is open to all", top, EveryoneWrites, true},
        {"a sticky folder above the deployment is open to all", top, EveryoneWritesSticky, false},
        {"DLConfig.xml is theirs", folder / "DLConfig.xml", TheirOwn, true},
        {"DLConfig.xml is writable by their group", folder / "DLConfig.xml", TheirGroupWrites, true},
        {"the library folder is writable by their group", tdw, TheirGroupWrites, true},
        {"the library folder is a link to a folder of theirs", tdw, LinkToTheirs, true},
        {"tdwcfg.ini is theirs", tdw / "tdwcfg.ini", TheirOwn, true},
        {"the library is open to all", tdw / "RuRoruve64.dll", EveryoneWrites, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat before {};
        // Owner and mode are kept for the undo step. lstat describes the path itself and would not
        // follow a link.
        ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
        const fs::path moved = c.path.string() + ".kept";
        switch (c.change) {
            case TheirOwn:
                ASSERT_EQ(::chown(c.path.c_str(), nobody.uid, nobody.gid), 0);
                break;
            case TheirGroupWrites:
                // The group is changed before the mode, because chown may clear mode bits. Write
                // permission for the group matters only once the group is the other user's.
                ASSERT_EQ(::chown(c.path.c_str(), 0, nobody.gid), 0);
                ASSERT_EQ(::chmod(c.path.c_str(), (before.st_mode & 07777) | S_IWGRP), 0);
                break;
            case EveryoneWrites:
                ASSERT_EQ(::chmod(c.path.c_str(), (before.st_mode & 07777) | S_IWOTH), 0);
                break;
            case EveryoneWritesSticky:
                ASSERT_EQ(::chmod(c.path.c_str(), (before.st_mode & 07777) | S_IWOTH | S_ISVTX), 0);
                break;
            case LinkToTheirs:
                // The real folder is set aside and its content copied into theirs, so the path
                // still leads to a complete library and only the folder's owner differs. theirs
                // must not hold these files yet, as fs::copy does not overwrite.
                fs::rename(c.path, moved);
                fs::copy(moved, top / "theirs", fs::copy_options::recursive);
                fs::create_directory_symlink(top / "theirs", c.path);
                break;
        }
        if (c.refused && c.change != LinkToTheirs) {
            // The other user can in fact change it: the refusal is not mere caution.
            const std::string target = c.path.string();
            auto writable = skvtest::RunUnprivileged(
                [&target](std::string&) { return ::access(target.c_str(), W_OK) == 0; });
            // ran tells whether the check could be made at all, value what it found. Without the
            // first, a failed start would look like a path that cannot be written.
            ASSERT_TRUE(writable.ran) << writable.detail;
            EXPECT_TRUE(writable.value) << "nobody cannot write " << target;
        }

        // A capture for this case alone, so that lines from earlier refusals do not enter the
        // count below.
        skvtest::LogCapture caught;
        testing::internal::CaptureStderr();
        Downloader downloader;
        const bool initialized = downloader.Initialize();
        const std::string standardError = testing::internal::GetCapturedStderr();
        EXPECT_EQ(initialized, !c.refused);
        if (c.refused) {
            EXPECT_EQ(downloader.errorLocation, 1133034000u) << "the configuration's failure location";
            EXPECT_EQ(downloader.errorValue, 5u);
            EXPECT_TRUE(caught.Has("Failed loading configuration"));
            size_t lines = 0;
            for (const std::string& line : caught.Lines())
                if (skvtest::LogCapture::Message(line).rfind("Refused as root: ", 0) == 0) ++lines;
            // The check stops at the first untrusted path, so one refusal gives one reason in the
            // log. The same reason goes to standard error.
            EXPECT_EQ(lines, 1u) << caught.Text();
            EXPECT_NE(standardError.find("SKVLauncher: refused as root: "), std::string::npos)
                << standardError;
            EXPECT_FALSE(fs::exists(folder / "Skyvane")) << "nothing is prepared after a refusal";
        } else {
            EXPECT_TRUE(standardError.empty()) << standardError;
        }

        // fs::remove deletes the link and not the folder it points to, which frees the name for
        // the original. For the other changes the owner is restored before the mode, since
        // changing the owner may clear mode bits.
        if (c.change == LinkToTheirs) {
            fs::remove(c.path);
            fs::rename(moved, c.path);
        } else {
            ASSERT_EQ(::lchown(c.path.c_str(), before.st_uid, before.st_gid), 0);
            ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
        }
        // The accepted case creates both folders. They are removed so that the next refusal can
        // show that nothing was prepared.
        fs::remove_all(folder / "Skyvane");
        fs::remove_all(folder / "Backup");
    }
    // Restored, the same deployment is trusted.
    Downloader downloader;
    // Success here shows that the refusals came from the changes and not from the deployment, and
    // that each change was undone completely.
    EXPECT_TRUE(downloader.Initialize());
}

}  // namespace
