/*
 * Runs the built skv-sign program as a child process in a temporary folder and checks its exit
 * codes, its output and the files it leaves behind. What the tool signs is then judged in this
 * process by VerifyProgramSignature, so the writing side and the checking side are tested against
 * each other. The fixture gives each test its own folder and system root, while the signing
 * identities come from the shared TestPki. Within a test the order matters, because later commands
 * work on the file that earlier ones signed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/SignVerifier.h"
#include "platform/Text.h"
#include "support/ProcessRunner.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace {

using skvtest::SigningIdentity;
using skvtest::TestPki;

class SkvSignTest : public ::testing::Test {
protected:
    // The catalog test writes into this root's catalogs folder, which is where the verifier in
    // this process finds the catalog.
    skvtest::TrustedSystemRoot root;
    skvtest::TempDir dir;
    TestPki& pki = TestPki::Get();

    skvtest::ProcessResult Run(std::vector<std::string> args) {
        return skvtest::RunProcess(skvtest::BuiltProgram("skv-sign"), args, dir.str());
    }
    // Key and certificate come right after the command and the rest follows, so With("catalog", s,
    // {"--out", c, p}) gives: catalog --key K --cert C --out c p.
    static std::vector<std::string> With(const std::string& command, const SigningIdentity& signer,
                                         std::vector<std::string> rest) {
        std::vector<std::string> args = {command, "--key", signer.files.keyPath, "--cert",
                                         signer.files.chainPath};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }
    // The default content is 8 bytes long; the signer test reads exactly those 8 back after
    // signing.
    std::string File(const std::string& name, const std::string& content = "payload\n") {
        std::string path = (dir.path() / name).string();
        skvtest::WriteFile(path, content);
        return path;
    }
};

TEST_F(SkvSignTest, HelpDocumentsEveryCommand) {
    auto result = Run({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    for (const char* word : {"sign", "add-signer", "catalog", "--out", "show", "trusted-roots.pem"})
        EXPECT_NE(result.output.find(word), std::string::npos) << word;
}

TEST_F(SkvSignTest, SignersAreWrittenInOrderAndAcceptedByTheVerifier) {
    std::string app = File("app.bin");
    ASSERT_EQ(Run(With("sign", pki.Maker(), {app})).exitCode, 0);
    EXPECT_TRUE(VerifyProgramSignature(platform::Utf8ToUtf16(app)));
    ASSERT_EQ(Run(With("add-signer", pki.MakerLowerCase(), {app})).exitCode, 0);
    ASSERT_EQ(Run(With("add-signer", pki.MakerEurope(), {app})).exitCode, 0);

    auto shown = Run({"show", app});
    EXPECT_EQ(shown.exitCode, 0);
    // A missing text gives npos, the largest size_t. The chain first < second < third with third
    // != npos therefore proves both that all three were found and that they stand in this order.
    size_t first = shown.output.find("[0] Zorvik Labs, Inc. (primary)");
    size_t second = shown.output.find("[1] zorvik labs, inc.");
    size_t third = shown.output.find("[2] Zorvik Labs, Inc. Europe");
    EXPECT_TRUE(first < second && second < third && third != std::string::npos) << shown.output;
    EXPECT_EQ(shown.output.find("not trusted"), std::string::npos) << shown.output;

    // Signing anew replaces every earlier signer.
    ASSERT_EQ(Run(With("sign", pki.MakerUntrusted(), {app})).exitCode, 0);
    shown = Run({"show", app});
    EXPECT_NE(shown.output.find("1 signer(s)"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("not trusted, error 0x800B0109"), std::string::npos) << shown.output;
    // Signature data follows the payload, so the first 8 bytes must survive all four signing runs.
    EXPECT_EQ(skvtest::ReadFile(app).substr(0, 8), "payload\n");
}

TEST_F(SkvSignTest, ACatalogVouchesForTheFilesItLists) {
    std::string program = File("scanner.bin");
    std::string catalog = root.CatalogsFolder() + "/skyvane.cat";
    // Checked before the catalog exists: the program itself is never signed, so the later success
    // can only come from the catalog.
    EXPECT_FALSE(VerifyProgramSignature(platform::Utf8ToUtf16(program)));
    ASSERT_EQ(Run(With("catalog", pki.Maker(), {"--out", catalog, program})).exitCode, 0);
    EXPECT_TRUE(VerifyProgramSignature(platform::Utf8ToUtf16(program)));
    auto shown = Run({"show", catalog});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_NE(shown.output.find("catalog, 1 signer(s)"), std::string::npos) << shown.output;
}

TEST_F(SkvSignTest, BadInputIsRefusedAndLeavesFilesAsTheyWere) {
    std::string plain = File("plain.bin");
    // The marker line announces a signature, but the 12 bytes before it are no valid record. Read
    // in the Linux module signature layout, they claim a length of 0x01010101 bytes after an
    // 8-byte payload.
    std::string damaged =
        File("damaged.bin", "payload\n" + std::string(12, '\x01') + "~Module signature appended~\n");
    std::string mixedKey = pki.Maker().files.keyPath;
    std::string otherChain = pki.MakerEurope().files.chainPath;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    // Exit code 2 stands for an unusable command line (no command, no key, no file, unknown option
    // or command, catalog without --out). Code 1 stands for a well-formed command whose work
    // fails.
    const Case cases[] = {
        {{}, 2},
        {{"sign", plain}, 2},
        {{"sign", "--key", mixedKey, "--cert", otherChain}, 2},
        {{"sign", "--bogus", plain}, 2},
        {{"frobnicate", plain}, 2},
        {{"catalog", "--key", mixedKey, "--cert", pki.Maker().files.chainPath, plain}, 2},
        {{"sign", "--key", mixedKey, "--cert", otherChain, plain}, 1},
        {{"sign", "--key", plain, "--cert", otherChain, plain}, 1},
        {With("add-signer", pki.Maker(), {plain}), 1},
        {With("sign", pki.Maker(), {damaged}), 1},
        {With("sign", pki.Maker(), {(dir.path() / "missing.bin").string()}), 1},
        {{"show", plain}, 1},
    };
    // All cases share these two files, so one comparison after the loop catches a change made by
    // any of them.
    const std::string plainBefore = skvtest::ReadFile(plain);
    const std::string damagedBefore = skvtest::ReadFile(damaged);
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) joined += arg + " ";
        SCOPED_TRACE(joined);
        auto result = Run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_NE(result.output.find("skv-sign: "), std::string::npos) << "a reason is given";
    }
    EXPECT_EQ(skvtest::ReadFile(plain), plainBefore);
    EXPECT_EQ(skvtest::ReadFile(damaged), damagedBefore);
    // Each regular file adds 1. The two expected are plain.bin and damaged.bin, so missing.bin
    // must not have been created either.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 2u) << "no temporary file is left behind";
}

}  // namespace
