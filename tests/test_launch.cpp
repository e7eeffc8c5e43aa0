// The launch: the ticket's cipher, the scanner's command line, the start from the checked file,
// the elevated start, and the integrity confirmation before it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "BuildSettings.h"
#include "Downloader/Downloader.h"
#include "LaunchAPI/SKVLaunch.h"
#include "Quenta.client.common/Ticket.h"
#include "common/SignVerifier.h"
#include "platform/Elevation.h"
#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/Text.h"
#include "support/ProcessRunner.h"
#include "support/TestDeployment.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

std::u16string W(const std::string& text) {
    return platform::Utf8ToUtf16(text);
}

TEST(LaunchTicket, CipherMatchesTheReferenceVector) {
    // MD5 over the first 15 bytes of the UTF-16LE phrase, RC4 with the 16-byte digest.
    uint64_t origin = 0;
    uint64_t ticket = ApplyTicketCipher(
        u"abcdefghijklmno", [] { return 0x0807060504030201ull; }, origin);
    EXPECT_EQ(origin, 0x0807060504030201ull);
    EXPECT_EQ(ticket, 0x7C4DFD6F2A9D556Aull);  // bytes 6a 55 9d 2a 6f fd 4d 7c
    // Only 15 bytes count: the eighth character's high byte and everything after it do not.
    EXPECT_EQ(ApplyTicketCipher(
                  u"abcdefgh\u4100zzzzzzz", [] { return 0x0807060504030201ull; }, origin),
              ticket);
    EXPECT_NE(ApplyTicketCipher(
                  u"abcdefgi", [] { return 0x0807060504030201ull; }, origin),
              ticket);
    // The cipher is its own inverse: the scanner reads the ticket with the same call.
    EXPECT_EQ(ApplyTicketCipher(
                  u"abcdefghijklmno", [ticket] { return ticket; }, origin),
              0x0807060504030201ull);
}

TEST(LaunchTicket, LogsEveryStepAndTheOrigin) {
    LogCapture log;
    uint64_t origin = 0;
    uint64_t ticket = CreateLaunchTicket(&origin);
    EXPECT_NE(ticket, 0u);
    const char* steps[] = {"TICKET:A cryptographic provider has been acquired.",
                           "TICKET:A hash object has been created.",
                           "TICKET:The password has been added to the hash.",
                           "TICKET:An encryption key is derived from the password hash.",
                           "TICKET:Memory has been allocated for the buffer."};
    for (const char* step : steps) EXPECT_EQ(log.Count(step), 1u) << step;
    char originLine[64];
    std::snprintf(originLine, sizeof(originLine), "TICKET:Origin %8X %8X",
                  static_cast<unsigned>(origin >> 32), static_cast<unsigned>(origin));
    EXPECT_TRUE(log.Has(originLine));
    bool fromTicketSource = false;
    for (const auto& line : log.Lines())
        if (line.find("[Quenta.client.common/Ticket.cpp(") != std::string::npos ||
            line.find("/Quenta.client.common/Ticket.cpp(") != std::string::npos)
            fromTicketSource = true;
    EXPECT_TRUE(fromTicketSource);
    // The origin is now as a FILETIME: within a day of the system clock's reading.
    uint64_t now = SystemTimeToFileTime(platform::GetSystemTime());
    EXPECT_LT(now - origin, 864000000000ull);
}

TEST(LaunchTicket, FileTimeAndFormat) {
    EXPECT_EQ(SystemTimeToFileTime({1601, 1, 1, 1, 0, 0, 0, 0}), 0u);
    EXPECT_EQ(SystemTimeToFileTime({1970, 1, 4, 1, 0, 0, 0, 0}), 116444736000000000ull);
    EXPECT_EQ(SystemTimeToFileTime({2024, 2, 3, 29, 12, 30, 15, 250}),
              116444736000000000ull + 1709209815ull * 10000000ull + 2500000ull);
    // No leading zeros, upper case, high half first.
    EXPECT_EQ(FormatTicket(0x0000ABCD0000000Full), u"ABCD F");
    EXPECT_EQ(FormatTicket(0), u"0 0");
    EXPECT_EQ(FormatTicket(0xFEDCBA9876543210ull), u"FEDCBA98 76543210");
}

// One moment's ticket under the deployment's phrase, as both builds must make it: the Windows build
// through CryptoAPI, the Linux build through OpenSSL (the same constant is in win32/test_win32_crypto.cpp).
TEST(LaunchTicket, TheSameMomentGivesTheSameTicketOnEveryBuild) {
    const uint64_t moment = SystemTimeToFileTime({2026, 12, 3, 16, 21, 0, 0, 123});
    EXPECT_EQ(moment, 0x01DD8DA069DB0CB0ull);
    uint64_t origin = 0;
    const uint64_t ticket = ApplyTicketCipher(
        u"SkyvaneTicket15", [moment] { return moment; }, origin);
    EXPECT_EQ(origin, moment);
    EXPECT_EQ(ticket, 0x78E9D44A0EAA7448ull);
    EXPECT_EQ(FormatTicket(ticket), u"78E9D44A EAA7448");
}

TEST(SplitPath, FolderKeepsItsSeparator) {
    const struct {
        const char16_t* path;
        const char16_t* folder;
        const char16_t* name;
    } cases[] = {
        {u"/opt/Skyvane/skyvane.bin", u"/opt/Skyvane/", u"skyvane.bin"},
        {u"skyvane.bin", u"./", u"skyvane.bin"},
        {u"/skyvane.bin", u"/", u"skyvane.bin"},
        {u"dir/", u"dir/", u""},
        {u"", u"./", u""},
        {u"a\\b", u"./", u"a\\b"},  // a backslash is an ordinary character here
    };
    for (const auto& c : cases) {
        std::u16string folder, name;
        SplitPath(c.path, folder, name);
        EXPECT_EQ(folder, c.folder) << platform::Utf16ToUtf8(c.path);
        EXPECT_EQ(name, c.name) << platform::Utf16ToUtf8(c.path);
    }
}

class Launch : public testing::Test {
protected:
    Launch() { deployment.WriteInstallation(); }

    // The scanner stand-in as "skyvane.bin", signed by signer.
    fs::path DeployScanner(const SigningIdentity& signer) {
        fs::path scanner = deployment.folder() / "Skyvane/skyvane.bin";
        fs::copy_file(BuiltProgram("skv-scanner"), scanner, fs::copy_options::overwrite_existing);
        EXPECT_TRUE(TestPki::Sign(scanner.string(), signer));
        return scanner;
    }

    TrustedSystemRoot root;
    LogCapture log{0x20000FFF | LOG_CAT_LAUNCHER};
    TestDeployment deployment;
};

TEST_F(Launch, ScannerReadsTheOriginThatTheLauncherLogged) {
    DeployScanner(TestPki::Get().Maker());
    Downloader d;
    ASSERT_TRUE(d.Initialize());
    ASSERT_TRUE(d.LaunchMainProgram()) << log.Text();
    int status = 0;
    ASSERT_GT(waitpid(-1, &status, 0), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The scanner writes "origin %8X %8X" with what it deciphered.
    std::string origin = ReadFile(deployment.folder() / "Skyvane/skyvane.origin");
    ASSERT_EQ(origin.rfind("origin ", 0), 0u) << origin;
    EXPECT_TRUE(log.Has("TICKET:Origin " + origin.substr(7, origin.size() - 8))) << origin << log.Text();
    EXPECT_TRUE(log.Has("Create Quenta process"));
}

// The scanner finds its files relative to its current folder: it starts in its own, not the launcher's.
TEST_F(Launch, ScannerStartsInItsOwnFolder) {
    const fs::path scanner = deployment.folder() / "Skyvane/skyvane.bin";
    const fs::path record = deployment.folder() / "scanner-folder.txt";
    // A signed script in the scanner's place; the signature follows its last line.
    WriteFile(scanner, "#!/bin/sh\npwd -P > '" + record.string() + "'\nexit 0\n");
    ASSERT_TRUE(TestPki::Sign(scanner.string(), TestPki::Get().Maker()));
    fs::permissions(scanner, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    ASSERT_NE(fs::current_path(), deployment.folder() / "Skyvane");
    Downloader d;
    ASSERT_TRUE(d.Initialize());
    ASSERT_TRUE(d.LaunchMainProgram()) << log.Text();
    int status = 0;
    ASSERT_GT(waitpid(-1, &status, 0), 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(record), fs::canonical(deployment.folder() / "Skyvane").string() + "\n");
}

TEST_F(Launch, ScannerNotSignedByTheMakerIsNotStarted) {
    DeployScanner(TestPki::Get().Issue("Other Vendor Ltd."));
    Downloader d;
    ASSERT_TRUE(d.Initialize());
    EXPECT_FALSE(d.LaunchMainProgram());
    EXPECT_EQ((d.errorLocation - 1133000000u) / 100u, 524u);
    EXPECT_FALSE(log.Has("Create Quenta process"));
    EXPECT_FALSE(fs::exists(deployment.folder() / "Skyvane/skyvane.origin"));
}

TEST_F(Launch, ScannerThatCannotStartIsLocation530) {
    // Signed, but not a program this system can run.
    fs::path scanner = deployment.folder() / "Skyvane/skyvane.bin";
    WriteFile(scanner, "not a program\n");
    ASSERT_TRUE(TestPki::Sign(scanner.string(), TestPki::Get().Maker()));
    fs::permissions(scanner, fs::perms::owner_all);
    Downloader d;
    ASSERT_TRUE(d.Initialize());
    EXPECT_FALSE(d.LaunchMainProgram());
    EXPECT_EQ((d.errorLocation - 1133000000u) / 100u, 530u);
    EXPECT_EQ(d.errorValue, platform::kErrBadFormat);
    EXPECT_TRUE(log.Has("Error launch main program. err(11)"));
}

TEST_F(Launch, BackupPackageDeletedAfterInstallationStopsTheLaunch) {
    Downloader d;
    ASSERT_TRUE(d.Initialize());
    EXPECT_TRUE(d.ConfirmIntegrity());
    fs::remove(deployment.folder() / "Backup/SkyvanePackage.exe");
    Downloader after;
    ASSERT_TRUE(after.Initialize());
    EXPECT_FALSE(after.ConfirmIntegrity());
    EXPECT_EQ((after.errorLocation - 1133000000u) / 100u, 474u);
    EXPECT_EQ(after.errorValue, 0u);
}

TEST_F(Launch, ConfirmationWithoutTheComponentStepInitialisesTheManagerItself) {
    struct Case {
        const char* what;
        std::function<void()> change;
        uint32_t location;  // 0: confirmed
    };
    const fs::path deploy = deployment.folder();
    const Case cases[] = {
        {"sound", [] {}, 0},
        {"config.xml unreadable", [&] { fs::remove(deploy / "Skyvane/config.xml"); }, 483},
        {"update library missing", [&] { fs::remove_all(deploy / "tdw"); }, 497},
        {"a required component absent",
         [&] {
             deployment.WriteConfig(std::string(TestDeployment::kDefaultSettings) +
                                    "<Components><Component name=\"QuarraPattern\" required=\"true\" "
                                    "doUpdate=\"true\"/></Components>");
         },
         503},
    };
    for (const auto& c : cases) {
        deployment.WriteConfig(TestDeployment::kDefaultSettings);
        deployment.WriteInstallation();
        c.change();
        Downloader d;
        ASSERT_TRUE(d.Initialize()) << c.what;
        EXPECT_EQ(d.ConfirmIntegrity(), c.location == 0) << c.what;
        EXPECT_EQ(d.errorLocation == 0 ? 0u : (d.errorLocation - 1133000000u) / 100u, c.location) << c.what;
    }
    EXPECT_TRUE(log.Has("Fail reading Quenta config 2"));
    EXPECT_TRUE(log.Has("Failed TDWUpdateManager::InitializeUpdaters()"));
}

// The elevated start, seen by an unprivileged user: the scanner may be executed only by root.
class ElevatedLaunch : public Launch {
protected:
    void SetUp() override {
        if (!CanDropPrivileges()) GTEST_SKIP() << "needs to run as root to play an unprivileged user";
        // Every folder on the way must be passable for the unprivileged user and writable only by root.
        for (fs::path p = deployment.folder() / "Skyvane"; p != p.root_path(); p = p.parent_path())
            if (p.string().rfind("/tmp/", 0) == 0) ::chmod(p.c_str(), 0755);
        for (fs::path p = root.root() / "etc/skyvane"; p != p.root_path(); p = p.parent_path())
            if (p.string().rfind("/tmp/", 0) == 0) ::chmod(p.c_str(), 0755);
        ::chmod((root.root() / "etc/skyvane/trusted-roots.pem").c_str(), 0644);
        scanner = DeployScanner(TestPki::Get().Maker());
        ::chmod(scanner.c_str(), 0744);  // readable by everyone, executable only by root
        fs::create_directories(root.root() / "usr/bin");
        ::chmod((root.root() / "usr").c_str(), 0755);
        ::chmod((root.root() / "usr/bin").c_str(), 0755);
        argsFile = root.root() / "pkexec.args";
        WriteFile(argsFile, "");
        ::chmod(argsFile.c_str(), 0666);
    }

    void FakePkexec(const std::string& body) {
        fs::path pkexec = root.root() / "usr/bin/pkexec";
        WriteFile(pkexec, "#!/bin/bash\necho \"$@\" >\"" + argsFile.string() + "\"\n" + body + "\n");
        ::chmod(pkexec.c_str(), 0755);
    }

    // Verifies and launches the scanner as the unprivileged user: the started process id and the
    // last error afterwards, as "pid error".
    SubjectResult LaunchAsUser() {
        const std::u16string path = W(scanner.string());
        return RunUnprivileged([path](std::string& detail) {
            platform::PinnedFile verified;
            if (!VerifyProgramSignature(path, &verified)) {
                detail = "signature check failed";
                return false;
            }
            ProcessHandle process = LaunchProgram(path, verified);
            uint32_t error = platform::GetLastError();
            detail = std::to_string(error);
            if (process != 0) waitpid(static_cast<pid_t>(process), nullptr, 0);
            return process != 0;
        });
    }

    fs::path scanner, argsFile;
};

TEST_F(ElevatedLaunch, MissingPkexecIsTheLoggedFailure) {
    SubjectResult result = LaunchAsUser();
    ASSERT_TRUE(result.ran) << result.detail;
    EXPECT_FALSE(result.value);
    EXPECT_EQ(result.detail, "2");
}

TEST_F(ElevatedLaunch, RefusedElevation) {
    FakePkexec("exit 126");  // the user dismissed the question
    SubjectResult result = LaunchAsUser();
    ASSERT_TRUE(result.ran) << result.detail;
    EXPECT_FALSE(result.value);
    EXPECT_EQ(result.detail, std::to_string(platform::kErrCancelled));
    // pkexec was asked to run the checked path with the two ticket numbers only.
    std::string args = ReadFile(argsFile);
    EXPECT_EQ(args.rfind(scanner.string() + " ", 0), 0u) << args;
    unsigned high = 0, low = 0;
    EXPECT_EQ(std::sscanf(args.c_str() + scanner.string().size(), " %X %X", &high, &low), 2) << args;
}

TEST_F(ElevatedLaunch, GrantedElevationStartsTheProgramInPkexecsPlace) {
    // Stands in for pkexec's exec: the process continues as the program, named by its path.
    FakePkexec("exec -a \"$1\" /bin/sleep 0.2");
    SubjectResult result = LaunchAsUser();
    ASSERT_TRUE(result.ran) << result.detail;
    EXPECT_TRUE(result.value) << result.detail;
}

TEST_F(ElevatedLaunch, ProgramThatOthersCanReplaceIsNotElevated) {
    FakePkexec("exec -a \"$1\" /bin/sleep 0.2");
    ::chmod(scanner.parent_path().c_str(), 0777);  // anyone could swap the program after the check
    SubjectResult result = LaunchAsUser();
    ASSERT_TRUE(result.ran) << result.detail;
    EXPECT_FALSE(result.value);
    EXPECT_EQ(result.detail, "5");
    EXPECT_EQ(ReadFile(argsFile), "") << "pkexec was not asked";
}

}  // namespace
