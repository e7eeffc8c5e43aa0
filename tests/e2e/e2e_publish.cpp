// A version published with skv-publish as plain static files: served by nginx (and, unchanged, by the
// product server stand-in), a silent run installs its package, components and filter; a newer one
// published over it while the server runs replaces them. Bad input changes nothing.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "maker/PeCertificateTable.h"
#include "support/ComponentWorld.h"
#include "support/LocalServers.h"
#include "support/MinimalPe.h"
#include "support/ProcessRunner.h"
#include "support/StaticWebServer.h"
#include "support/TestDeployment.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

// One version's content: the package's payload and the components' and filter's versions.
struct Release {
    // Names the work folder release-<version> and becomes the payload text, so two releases in one
    // test need different versions: copying the module into an existing work folder would throw.
    std::string version;
    // Written as MAJOR.MINOR.BUILD. It is patched into a copy of the engine library and later
    // searched for in the installed one.
    std::string quarraEngine;
    // Gives both the file name and the bytes: 1795 becomes qrvpat.1795 holding PatternBytes(1795).
    uint32_t quarraPattern;
    // Must be above 0, since skv-publish refuses filter version 0.
    uint32_t filter;
};

// Runs skv-publish in folder work; extra arguments after the package's.
ProcessResult Publish(const fs::path& work, const fs::path& content, const fs::path& out,
                      const std::string& version, const std::vector<std::string>& extra = {}) {
    // The same identity signs the package here and the modules in the tests, so one trusted
    // authority covers them.
    const SigningIdentity& maker = TestPki::Get().Maker();
    std::vector<std::string> args = {
        "--out", out.string(),        "--folder", content.string(),     "--version",
        version, "--language",        "en",       "--channel",          "e2e",
        "--key", maker.files.keyPath, "--cert",   maker.files.chainPath};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProcess(BuiltProgram("skv-publish"), args, work.string());
}

// Every file below folder with its content, to see that nothing changed.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    // Keys are paths relative to the folder, so two snapshots are equal when names and file
    // contents agree. Modes and times are not compared.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        files[entry.path().lexically_relative(folder).string()] =
            entry.is_regular_file() ? ReadFile(entry.path()) : "<folder>";
    return files;
}

// Lists direct children, hidden ones included, so a leftover dot folder shows up in a comparison.
// Sorting is needed because directory_iterator gives no fixed order.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An absolute path, so the tests' own signing and verifying do not depend on PATH, which
// skv-publish does search.
const char kOsslsigncode[] = "/usr/bin/osslsigncode";

// The Windows mode's options, signing with the maker's chain and key.
std::vector<std::string> WindowsVersion(const fs::path& stub, const std::vector<std::string>& extra = {}) {
    // Reuses the maker's key and chain for Authenticode, so a Windows package carries two
    // signatures by one signer: skv-sign's trailer and the certificate table.
    const SigningIdentity& maker = TestPki::Get().Maker();
    std::vector<std::string> args = {
        "--stub",           stub.string(), "--authenticode-cert", maker.files.chainPath, "--authenticode-key",
        maker.files.keyPath};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

enum class Server { Nginx, ProductServer };

// Runs a real launcher deployment against a folder filled by skv-publish. The server starts in
// SetUp and keeps running while PublishRelease replaces what it serves; ExpectInstalled then
// compares the deployment with the release that was published.
class PublishedVersion : public testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        // The web server's user reaches the published folder inside the test's own folder.
        fs::permissions(deployment.top(), fs::perms::others_exec | fs::perms::group_exec,
                        fs::perm_options::add);
        // Exists before a server is started over it, and the first PublishRelease publishes onto
        // it.
        fs::create_directories(served);
        if (GetParam() == Server::Nginx) {
            // The server has to start before the configuration is written, because base goes into
            // the launcher's addresses here and into the package's config.xml later.
            nginx = std::make_unique<StaticWebServer>(served);
            ASSERT_TRUE(nginx->ready()) << nginx->startupOutput();
            base = nginx->base();
        } else {
            // An empty address means the server did not start; without this stop the configuration
            // would hold addresses with no host.
            base = deployment.StartServer();
            ASSERT_FALSE(base.empty());
        }
        deployment.InstallTransferLibraries();
        deployment.TrustTestAuthority();
        deployment.InstallUpdateLibrary();
        deployment.LogEverything();
        // Signed in place in the deployment, so the library has to be installed first. The next
        // line turns signature checking on.
        ASSERT_TRUE(TestPki::Sign((deploy / "tdw/RuRoruve64.dll").string(), TestPki::Get().Maker()));
        WriteFile(deploy / "tdw/tdwcfg.ini", "check_file_signature=1\n");
        // The local servers' certificates come from the tests' own authority, so its certificate
        // is supplied as the library's bundle.
        fs::copy_file(TlsServerIdentity::Get().caPath, deploy / "tdw/ca-bundle.crt");
        // base ends with a slash, so base + "tdw/" is a complete folder address. Relative paths
        // land below the deployment folder, where ExpectInstalled looks. The three components are
        // the ones PublishRelease passes with --component.
        deployment.WriteConfig(
            "<SkyvaneServerURL>" + base + "skyvane/</SkyvaneServerURL><TDWServerURL>" + base +
            "tdw/</TDWServerURL><PackageVersionFile>skyvane.ini.xml</PackageVersionFile>"
            "<PackageFileName>SkyvanePackage.exe</PackageFileName><SkyvanePath>./Skyvane</SkyvanePath>"
            "<ModulePath>./Skyvane/modules</ModulePath><BackupPath>./Backup</BackupPath>"
            "<TDWLibraryPath>./tdw</TDWLibraryPath><VID>e2e</VID><Components>"
            "<Component name=\"QuarraEngine\" required=\"true\" doUpdate=\"true\"/>"
            "<Component name=\"QuarraPattern\" required=\"true\" doUpdate=\"true\"/>"
            "<Component name=\"WhitelistPattern\" required=\"true\" doUpdate=\"true\"/></Components>");
    }

    // Publishes the release over served() with skv-publish, as a maker would.
    void PublishRelease(const Release& release) {
        // A fresh folder for each version, outside the served folder, so building the second
        // release cannot disturb what the server is still offering from the first.
        const fs::path work = deployment.top() / ("release-" + release.version);
        const fs::path content = work / "program";
        // The version doubles as content, so reading payload.txt after a run tells which package
        // was unpacked.
        WriteFile(content / "payload.txt", release.version);
        // The filter's address travels inside the package: the launcher's own configuration has
        // none. A run therefore needs the package's config.xml before it can fetch the filter. The
        // pattern directory named here is Skyvane/pattern once installed.
        WriteScrambledFile(
            content / "config.xml",
            "<configuration><workingdirectories><directory name=\"pattern\" path=\"pattern\"/>"
            "</workingdirectories><modules><module name=\"Nimbra\"><enable>true</enable><server>" +
                base + "nimbra/</server></module></modules></configuration>");
        // The copy is signed, not the built file. Left unsigned it would draw a warning from
        // skv-publish, and the check at the end of this method expects none.
        fs::copy_file(BuiltProgram("NimbraHdler.dll"), content / "NimbraHdler.dll");
        ASSERT_TRUE(TestPki::Sign((content / "NimbraHdler.dll").string(), TestPki::Get().Maker()));

        // Order matters: the version is patched into the copy first and the result is signed
        // afterwards, since changing bytes after signing would make the signature invalid.
        const fs::path engine = work / "engine/Quarra64.dll";
        ASSERT_TRUE(
            CopyEngineWithVersion(BuiltProgram("Quarra64.dll"), engine, kQuarraMarker, release.quarraEngine));
        ASSERT_TRUE(TestPki::Sign(engine.string(), TestPki::Get().Maker()));
        // The pattern's version is part of its file name, so a newer pattern arrives beside the
        // old one instead of overwriting it. That is why the test also checks that one copy is
        // kept.
        const std::string qrvpat = "qrvpat." + std::to_string(release.quarraPattern);
        WriteFile(work / "patterns" / qrvpat, PatternBytes(release.quarraPattern));
        // Stays at 45 in both releases, so the second run also meets a component whose version has
        // not changed.
        WriteFile(work / "whitelist/zvwlchk.ptn", PatternBytes(45));
        WriteFile(work / "filter.ptn", FilterBytes(release.filter));

        // A component's source may be a folder, as for the engine and the whitelist, or a single
        // file, as for the pattern.
        ProcessResult made = Publish(
            work, content, served, release.version,
            {"--component", "QuarraEngine", release.quarraEngine, (work / "engine").string(), "--component",
             "QuarraPattern", std::to_string(release.quarraPattern), (work / "patterns" / qrvpat).string(),
             "--component", "WhitelistPattern", "45", (work / "whitelist").string(), "--filter",
             (work / "filter.ptn").string(), "--filter-version", std::to_string(release.filter)});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        // A warning does not change the exit code, so the output has to be searched for it
        // separately.
        EXPECT_EQ(made.output.find("warning"), std::string::npos) << made.output;
    }

    // Differs between versions in both its first line and its filler: 7 gives 8192 times "h", 8
    // gives "i". The letter repeats after 26 versions, but the first line still tells them apart.
    static std::string FilterBytes(uint32_t version) {
        return "filter pattern " + std::to_string(version) + "\n" +
               std::string(8192, char('a' + version % 26));
    }

    // The run installed exactly the release.
    void ExpectInstalled(const Release& release, const std::string& log) {
        EXPECT_TRUE(Logged(log, "Package extracted successfully.")) << log;
        // Compares with the release just published, so an older package left in place fails here
        // even if the log reports success.
        EXPECT_EQ(ReadFile(deploy / "Skyvane/payload.txt"), release.version) << log;
        // The installed version file must be byte for byte the one being served, which ties the
        // installation to the current publication.
        EXPECT_EQ(ReadFile(deploy / "Skyvane/skyvane.ini.xml"), ReadFile(served / "skyvane/skyvane.ini.xml"));
        EXPECT_TRUE(Logged(log, "TDWUpdateManager::Update() update succeed:")) << log;
        // The comparison is of the complete folder, so after the second release a remaining
        // qrvpat.1795 would fail it just as a missing qrvpat.1796 would.
        EXPECT_EQ(
            Names(deploy / "Skyvane/pattern"),
            (std::vector<std::string>{"nimbra.ptn", "nimbra.ver",
                                      "qrvpat." + std::to_string(release.quarraPattern), "zvwlchk.ptn"}))
            << log;
        // The engine is searched for its marker and version instead of compared whole; this looks
        // at the library in the modules folder, not the pattern folder.
        EXPECT_NE(
            ReadFile(deploy / "Skyvane/modules/Quarra64.dll").find(kQuarraMarker + release.quarraEngine),
            std::string::npos)
            << log;
        EXPECT_TRUE(Logged(log, "Nimbra updated successfully")) << log;
        // Checks the bytes as well as the log line, because nimbra.ptn has the same name in both
        // releases.
        EXPECT_EQ(ReadFile(deploy / "Skyvane/pattern/nimbra.ptn"), FilterBytes(release.filter));
    }

    // Declared first because deploy and served are initialised from it. Members are destroyed in
    // reverse order, so nginx goes away before the deployment whose folder it serves.
    LauncherDeployment deployment;
    const fs::path deploy = deployment.deploy(), served = deployment.served();
    // Stays null when the product server is used; code that reads the access log must test it
    // first.
    std::unique_ptr<StaticWebServer> nginx;
    std::string base;
};

// Covers a first installation and an update in one deployment. The second publication happens
// without restarting the server, so it also shows that replaced files are picked up at once.
TEST_P(PublishedVersion, SilentRunsInstallItThenTheNextOnePublishedOverIt) {
    const Release first{"1.0.0", "6.0.1195", 1795, 7};
    PublishRelease(first);
    ExpectInstalled(first, deployment.RunSilent());

    // Package, engine, pattern and filter all get higher versions, so each of them has to be
    // replaced.
    const Release second{"1.0.1", "6.1.1203", 1796, 8};
    PublishRelease(second);
    const std::string log = deployment.RunSilent();
    ExpectInstalled(second, log);
    // Matches the folder comparison in ExpectInstalled: qrvpat.1795 was removed once qrvpat.1796
    // was in place.
    EXPECT_TRUE(Logged(log, "Only 1 copy of qrvpat. pattern kept")) << log;
    // No leftovers of the publications beside the served folder.
    for (const std::string& name : Names(served.parent_path()))
        EXPECT_EQ(name.find(".server.publish-"), std::string::npos) << name;
    // The access log exists for nginx alone; under the product server the installed files are the
    // evidence.
    if (nginx) {
        // Every answer came from the static server's files.
        const std::string access = nginx->AccessLog();
        // Each entry joins method, path and status. The requests for qrvpat.1796 and pattern/8 can
        // only come from the second run, because the first release had 1795 and 7.
        for (const char* request :
             {"GET /skyvane/skyvane.ini.xml 200", "GET /skyvane/SkyvanePackage.exe 200",
              "GET /tdw/20000100/manifest 200", "GET /tdw/20000100/files/Quarra64.dll 200",
              "GET /tdw/00000004/files/qrvpat.1796 200", "GET /nimbra/info 200", "GET /nimbra/pattern/8 200"})
            EXPECT_NE(access.find(request), std::string::npos) << request << "\n" << access;
    }
}

// Runs the same test body once per server. The name function puts the server's name in the test's
// name instead of an index.
INSTANTIATE_TEST_SUITE_P(Servers, PublishedVersion, testing::Values(Server::Nginx, Server::ProductServer),
                         [](const testing::TestParamInfo<Server>& info) {
                             return info.param == Server::Nginx ? "Nginx" : "ProductServer";
                         });

// Runs skv-publish without a launcher: the tests look at the exit code, the output and the folder
// it leaves. The constructor supplies the smallest valid input, and a test adds what its own case
// needs.
class PublishTool : public testing::Test {
protected:
    PublishTool() {
        WriteFile(content / "payload.txt", "1.0.0");
        WriteFile(top / "qrvpat.1795", PatternBytes(1795));
        WriteFile(top / "filter.ptn", "filter");
    }
    TempDir dir;
    // Initialised in this order, before the constructor's body uses them. out is not created here,
    // and its parent holds nothing else, so listing the parent shows staging folders left behind.
    const fs::path top = dir.path(), content = top / "program", out = top / "site/server";
};

TEST_F(PublishTool, WritesPlainFilesAnyoneMayReadWithTheirHashesAndReplacesAnEarlierPublication) {
    ProcessResult made = Publish(top, content, out, "1.0.0",
                                 {"--component", "QuarraPattern", "1795", (top / "qrvpat.1795").string(),
                                  "--filter", (top / "filter.ptn").string(), "--filter-version", "3"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // The size is the length of the pattern file: "filter" has 6 bytes.
    EXPECT_EQ(ReadFile(out / "nimbra/info"), "version=3\nsize=6\n");
    EXPECT_EQ(ReadFile(out / "nimbra/pattern/3"), "filter");
    // The format is a fixed header line, the version, then a line per file with hash, size and
    // name. A pattern published from one file gives one such line.
    EXPECT_EQ(ReadFile(out / "tdw/00000004/manifest"),
              "skv-tdw-manifest 1\nversion 1795\nfile " + Sha256Hex(PatternBytes(1795)) + " " +
                  std::to_string(PatternBytes(1795).size()) + " qrvpat.1795\n");
    // The list checks out with the standard tool, and names every other file.
    ProcessResult sums = RunProcess("/usr/bin/sha256sum", {"-c", "--strict", "SHA256SUMS"}, out.string());
    EXPECT_EQ(sums.exitCode, 0) << sums.output;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        // A web server usually runs as another user, so files need read permission for others and
        // folders need execute permission as well, or paths below them cannot be reached.
        const fs::perms perms = entry.status().permissions();
        EXPECT_NE(perms & fs::perms::others_read, fs::perms::none) << entry.path();
        if (entry.is_directory()) {
            EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none) << entry.path();
        }
        if (entry.is_regular_file()) ++files;
    }
    // sha256sum prints one line for each name it checks. SHA256SUMS is counted in files but cannot
    // list itself, hence one less; a file missing from the list would make the two numbers differ.
    EXPECT_EQ(std::count(sums.output.begin(), sums.output.end(), '\n'), long(files - 1)) << sums.output;

    // Published without components or filter. The tdw and nimbra folders must disappear, which
    // shows that a publication replaces the earlier one as a whole and does not merge with it.
    made = Publish(top, content, out, "1.0.1");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    EXPECT_EQ(Names(out), (std::vector<std::string>{"SHA256SUMS", "skyvane"}));
    EXPECT_NE(ReadFile(out / "skyvane/skyvane.ini.xml").find("<packageVersion>1.0.1<"), std::string::npos);
    EXPECT_EQ(Names(out.parent_path()), (std::vector<std::string>{"server"}));
}

// Each case fails only because of the check it names; the earlier publication stays as it was and
// nothing is left beside it.
TEST_F(PublishTool, BadInputIsRefusedWithAReasonAndChangesNothing) {
    ASSERT_EQ(Publish(top, content, out, "1.0.0").exitCode, 0);
    // The attempts below use version 1.0.1 against this 1.0.0 publication, so one that wrongly
    // went through would show in the snapshot.
    const auto before = Snapshot(out);
    // Wrong by its name for the QuarraPattern component it is offered as.
    WriteFile(top / "bad/Quarra64.dll", "not a pattern");
    // Has valid pattern bytes, so the leading dot is the sole reason to refuse it.
    WriteFile(top / "bad/.qrvpat.1795", PatternBytes(1795));
    // Two names that differ only in case. Both can exist here, but on a disk that ignores case one
    // would overwrite the other.
    WriteFile(top / "cased/qrvpat.1795", PatternBytes(1795));
    WriteFile(top / "cased/QRVPAT.1795", PatternBytes(1795));
    WriteFile(top / "empty.ptn", "");
    const auto pattern = [&](const std::string& version, const fs::path& path) {
        return std::vector<std::string>{"--component", "QuarraPattern", version, path.string()};
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // In these cases 2 means the options themselves are wrong, and 1 means they were accepted
        // but a file they name cannot be used.
        int exitCode;
        // A part of the expected output, enough to show that the intended check refused the input
        // and not another one.
        const char* message;
    };
    const Case cases[] = {
        {"a component the launcher does not know",
         {"--component", "QuarraEngin", "6.0.1", (top / "qrvpat.1795").string()},
         2,
         "no such component"},
        {"a pattern version that is no number", pattern("17x5", top / "qrvpat.1795"), 2,
         "a pattern's version is a number"},
        {"an engine version without its build",
         {"--component", "QuarraEngine", "6.0", (top / "qrvpat.1795").string()},
         2,
         "MAJOR.MINOR.BUILD"},
        {"a component given twice",
         [&] {
             auto a = pattern("1795", top / "qrvpat.1795");
             // A separate copy is needed because a vector must not insert a range of its own
             // elements. The result names QuarraPattern twice with valid values.
             auto b = a;
             a.insert(a.end(), b.begin(), b.end());
             return a;
         }(),
         2, "given twice"},
        {"another component's file", pattern("1795", top / "bad/Quarra64.dll"), 1, "another component"},
        {"a hidden file name", pattern("1795", top / "bad/.qrvpat.1795"), 1, "cannot be installed"},
        {"names one file on a case-blind disk", pattern("1795", top / "cased"), 1, "ignores case"},
        {"a missing component file", pattern("1795", top / "missing"), 1, "No such file"},
        {"filter version 0",
         {"--filter", (top / "filter.ptn").string(), "--filter-version", "0"},
         2,
         "--filter-version"},
        {"a filter without its version", {"--filter", (top / "filter.ptn").string()}, 2, "go together"},
        {"an empty filter pattern",
         {"--filter", (top / "empty.ptn").string(), "--filter-version", "2"},
         1,
         "empty"},
        {"package and version file of one name",
         {"--package-name", "x", "--version-file-name", "x"},
         2,
         "two different"},
        {"an Authenticode certificate without its key",
         {"--authenticode-cert", TestPki::Get().Maker().files.chainPath},
         2,
         "go together"},
        {"Authenticode around the Linux self-extractor",
         {"--authenticode-cert", TestPki::Get().Maker().files.chainPath, "--authenticode-key",
          TestPki::Get().Maker().files.keyPath},
         2,
         "need --stub"},
    };
    // The cases share one output folder, which works because each must leave it exactly as found.
    for (const Case& c : cases) {
        ProcessResult made = Publish(top, content, out, "1.0.1", c.args);
        EXPECT_EQ(made.exitCode, c.exitCode) << c.what << ": " << made.output;
        EXPECT_NE(made.output.find(c.message), std::string::npos) << c.what << ": " << made.output;
        EXPECT_EQ(Snapshot(out), before) << c.what;
        // A staging folder that was not removed would appear beside server here.
        EXPECT_EQ(Names(out.parent_path()), (std::vector<std::string>{"server"})) << c.what;
    }

    // An output inside the program folder would be packed into its own package.
    ProcessResult inside = Publish(top, content, content / "site", "1.0.1");
    EXPECT_EQ(inside.exitCode, 2) << inside.output;
    EXPECT_NE(inside.output.find("--out must lie outside --folder"), std::string::npos) << inside.output;
    // The refusal comes before anything is created, so the program folder stays as it was.
    EXPECT_FALSE(fs::exists(content / "site"));

    // The signer's key cannot be read: found while signing, after the staging folder was made.
    const SigningIdentity& maker = TestPki::Get().Maker();
    // Started directly because Publish always passes the maker's readable key. The certificate is
    // valid, which leaves the missing key as the one cause.
    ProcessResult made = RunProcess(
        BuiltProgram("skv-publish"),
        {"--out", out.string(), "--folder", content.string(), "--version", "1.0.1", "--language", "en",
         "--channel", "e2e", "--key", (top / "no.key").string(), "--cert", maker.files.chainPath},
        top.string());
    EXPECT_EQ(made.exitCode, 1) << made.output;
    EXPECT_NE(made.output.find("signing"), std::string::npos) << made.output;
    EXPECT_EQ(Snapshot(out), before);
    EXPECT_EQ(Names(out.parent_path()), (std::vector<std::string>{"server"}));
}

// An existing output is replaced when it is an earlier publication; foreign content must stop the
// tool. The folder and the plain file are separate cases with their own messages.
TEST_F(PublishTool, RefusesToReplaceAFolderOrFileItDidNotWrite) {
    WriteFile(out / "index.html", "someone's site");
    ProcessResult made = Publish(top, content, out, "1.0.0");
    EXPECT_EQ(made.exitCode, 1) << made.output;
    // The message names the entry that stopped it, so the user can see why the folder was not
    // taken.
    EXPECT_NE(made.output.find("holds index.html"), std::string::npos) << made.output;
    EXPECT_EQ(Names(out), (std::vector<std::string>{"index.html"}));

    const fs::path file = top / "a-file";
    WriteFile(file, "mine");
    made = Publish(top, content, file, "1.0.0");
    EXPECT_EQ(made.exitCode, 1) << made.output;
    EXPECT_NE(made.output.find("is not a folder"), std::string::npos) << made.output;
    // The content is read back because a truncated or rewritten file would still exist under the
    // same name.
    EXPECT_EQ(ReadFile(file), "mine");
}

TEST_F(PublishTool, WarnsAboutEachExecutableWithoutASignature) {
    // Both copies come from one program, so the signature is the sole difference between the
    // warned file and the quiet one.
    fs::copy_file(BuiltProgram("skv-scanner"), content / "unsigned.bin");
    fs::copy_file(BuiltProgram("skv-scanner"), content / "signed.bin");
    ASSERT_TRUE(TestPki::Sign((content / "signed.bin").string(), TestPki::Get().Maker()));
    // A library is an executable by its content, whatever its mode.
    fs::create_directories(content / "lib");
    fs::copy_file(BuiltProgram("NimbraHdler.dll"), content / "lib/Library.dll");
    // Takes away the execute permission, so a check based on the file's mode would miss this
    // library.
    fs::permissions(content / "lib/Library.dll", fs::perms::owner_read | fs::perms::owner_write);
    WriteFile(content / "notes.txt", "plain text");
    ProcessResult made = Publish(top, content, out, "1.0.0");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    EXPECT_NE(made.output.find("warning: " + (content / "unsigned.bin").string()), std::string::npos)
        << made.output;
    EXPECT_NE(made.output.find("warning: " + (content / "lib/Library.dll").string()), std::string::npos)
        << made.output;
    size_t warnings = 0;
    // Each hit is counted and the search resumes one character later. The end is tested before at
    // is advanced, so npos is never incremented.
    for (size_t at = 0; (at = made.output.find("warning: ", at)) != std::string::npos; ++at) ++warnings;
    // Exactly two, which means signed.bin and the text files brought no warning.
    EXPECT_EQ(warnings, 2u) << made.output;
    EXPECT_EQ(made.output.find("notes.txt"), std::string::npos) << made.output;
}

// A Windows version: the package is signed with Authenticode inside the staging folder, so its size,
// the version-information file and SHA256SUMS describe the final bytes. Its layout is what the
// Windows self-extractor reads: stub, archive, footer, skv-sign's trailer, then the certificate table.
TEST_F(PublishTool, AWindowsVersionIsSignedWithAuthenticodeBeforeItsSizeAndHashesAreWritten) {
    // Kept in memory as well as on disk, because the layout checks at the end compare the package
    // with it.
    const std::string stub = MinimalPe();
    WriteFile(top / "stub.exe", stub);
    ProcessResult made = Publish(top, content, out, "1.0.0", WindowsVersion(top / "stub.exe"));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const fs::path package = out / "skyvane/SkyvanePackage.exe";

    // A separate folder for the test authority's roots, so that osslsigncode verifies the chain
    // against them and not against the system's.
    TempDir anchors;
    TestPki::Get().InstallTrustAnchors(anchors.path().string());
    ProcessResult verified =
        RunProcess(kOsslsigncode,
                   {"verify", "-CAfile", (anchors.path() / "etc/skyvane/trusted-roots.pem").string(), "-in",
                    package.string()},
                   top.string());
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find("Succeeded"), std::string::npos) << verified.output;

    const std::string bytes = ReadFile(package);
    // The closing "<" makes the whole number count: a size of 1234 does not match a stored 12345.
    EXPECT_NE(
        ReadFile(out / "skyvane/skyvane.ini.xml").find("<packageSize>" + std::to_string(bytes.size()) + "<"),
        std::string::npos);
    ProcessResult sums = RunProcess("/usr/bin/sha256sum", {"-c", "--strict", "SHA256SUMS"}, out.string());
    EXPECT_EQ(sums.exitCode, 0) << sums.output;
    EXPECT_NE(sums.output.find("skyvane/SkyvanePackage.exe: OK"), std::string::npos) << sums.output;

    uint64_t tableOffset = 0, tableSize = 0;
    // Lets the parser read the package from memory. A range that passes the end returns false
    // instead of copying bytes outside the string.
    const auto read = [&](void* buffer, size_t size, uint64_t offset) {
        if (offset + size > bytes.size()) return false;
        std::memcpy(buffer, bytes.data() + offset, size);
        return true;
    };
    ASSERT_TRUE(pe::FindCertificateTable(read, tableOffset, tableSize));
    // A size of 0 would mean the package has no certificate table, and the offsets below would
    // have no meaning.
    ASSERT_NE(tableSize, 0u);
    EXPECT_EQ(tableOffset + tableSize, bytes.size()) << "the table ends the file";
    EXPECT_EQ(tableOffset % 8, 0u);
    const std::string trailerMagic = "~Module signature appended~\n";
    // The table starts at a multiple of 8, so zero bytes may separate it from the trailer; the
    // search goes back over them. With the table at 4096 and the last other byte at 4090,
    // trailerEnd is 4091. The trailer ends with a newline, so none of its own bytes are skipped.
    const size_t trailerEnd = bytes.find_last_not_of('\0', tableOffset - 1) + 1;
    ASSERT_EQ(bytes.compare(trailerEnd - trailerMagic.size(), trailerMagic.size(), trailerMagic), 0);
    // The length is stored in the four bytes before the magic, highest byte first: 00 00 01 02
    // means 258. The uint8_t casts keep bytes of 0x80 and above from turning negative where char
    // is signed.
    const size_t signatureLength = (size_t(uint8_t(bytes[trailerEnd - trailerMagic.size() - 4])) << 24) |
                                   (size_t(uint8_t(bytes[trailerEnd - trailerMagic.size() - 3])) << 16) |
                                   (size_t(uint8_t(bytes[trailerEnd - trailerMagic.size() - 2])) << 8) |
                                   size_t(uint8_t(bytes[trailerEnd - trailerMagic.size() - 1]));
    // Walks back over the 28-byte magic, a 12-byte block that ends with the length just read, and
    // the signature. With trailerEnd 4091 and a 500-byte signature, the footer ends at 3551.
    const size_t footerEnd = trailerEnd - trailerMagic.size() - 12 - signatureLength;
    ASSERT_EQ(bytes.compare(footerEnd - 8, 8, "SKVSFX01"), 0);
    uint64_t archiveLength = 0;
    // The footer is 16 bytes: the archive's length, then the 8-byte mark checked above. The length
    // is stored lowest byte first, so the loop starts at the last byte; 02 01 followed by zeros
    // gives 258.
    for (int i = 7; i >= 0; --i) archiveLength = (archiveLength << 8) | uint8_t(bytes[footerEnd - 16 + i]);
    // Subtracting footer and archive gives the archive's start. It equals the stub's size only if
    // nothing lies between the two.
    EXPECT_EQ(footerEnd - 16 - archiveLength, stub.size()) << "the archive follows the stub";
    // Signing changes the checksum and the certificate table's entry in the PE header, so the stub
    // cannot be compared from its first byte. Offsets 0x100 to 0x1ff are compared instead.
    EXPECT_EQ(bytes.compare(0x200 - 0x100, 0x100, stub, 0x200 - 0x100, 0x100), 0) << "the stub's end is kept";
}

// A signer that fails leaves the earlier publication as it was, with the reason.
TEST_F(PublishTool, AFailingAuthenticodeSignerLeavesTheEarlierPublication) {
    WriteFile(top / "stub.exe", MinimalPe());
    WriteFile(top / "not-a-key.pem", "not a key");
    // The earlier publication is made without a stub, so it does not depend on the signer that is
    // about to fail.
    ASSERT_EQ(Publish(top, content, out, "1.0.0").exitCode, 0);
    const auto before = Snapshot(out);
    const SigningIdentity& maker = TestPki::Get().Maker();
    struct Case {
        const char* what;
        // Passed to the process for this case. Pointing PATH at a folder that does not exist hides
        // osslsigncode, while skv-publish itself is still started by its own path.
        std::map<std::string, std::string> env;
        std::string key;
        const char* message;
    } const cases[] = {
        {"osslsigncode cannot read the key",
         {},
         (top / "not-a-key.pem").string(),
         "osslsigncode failed (exit code"},
        {"no osslsigncode",
         {{"PATH", (top / "nowhere").string()}},
         maker.files.keyPath,
         "no osslsigncode on the PATH"},
    };
    for (const Case& c : cases) {
        // Spelled out because Publish cannot pass an environment. Both cases have a good module
        // signing key and differ in the Authenticode key or the PATH.
        std::vector<std::string> args = {"--out",
                                         out.string(),
                                         "--folder",
                                         content.string(),
                                         "--version",
                                         "1.0.1",
                                         "--language",
                                         "en",
                                         "--channel",
                                         "e2e",
                                         "--key",
                                         maker.files.keyPath,
                                         "--cert",
                                         maker.files.chainPath,
                                         "--stub",
                                         (top / "stub.exe").string(),
                                         "--authenticode-cert",
                                         maker.files.chainPath,
                                         "--authenticode-key",
                                         c.key};
        ProcessResult made = RunProcess(BuiltProgram("skv-publish"), args, top.string(), c.env);
        EXPECT_EQ(made.exitCode, 1) << c.what << ": " << made.output;
        EXPECT_NE(made.output.find(c.message), std::string::npos) << c.what << ": " << made.output;
        // Authenticode signing happens in the staging folder, so a failure there must not reach
        // the published one.
        EXPECT_EQ(Snapshot(out), before) << c.what;
        EXPECT_EQ(Names(out.parent_path()), (std::vector<std::string>{"server"})) << c.what;
    }
}

// In the Windows mode a PE file's certificate table counts as a signature (unverified); without it
// the file is warned about, as every Authenticode-signed file is outside that mode.
TEST_F(PublishTool, TheWindowsModeCountsAnAuthenticodeCertificateTableAsASignature) {
    WriteFile(top / "stub.exe", MinimalPe());
    WriteFile(content / "plain.exe", MinimalPe());
    // Lies outside the program folder, so only its signed copy is packed and judged.
    WriteFile(top / "unsigned.dll", MinimalPe());
    const SigningIdentity& maker = TestPki::Get().Maker();
    ProcessResult signedCopy =
        RunProcess(kOsslsigncode,
                   {"sign", "-h", "sha256", "-certs", maker.files.chainPath, "-key", maker.files.keyPath,
                    "-in", (top / "unsigned.dll").string(), "-out", (content / "authenticode.dll").string()},
                   top.string());
    ASSERT_EQ(signedCopy.exitCode, 0) << signedCopy.output;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // Sorted file names, to match the list collected from the output.
        std::vector<std::string> warned;
    } const cases[] = {
        {"Windows", WindowsVersion(top / "stub.exe"), {"plain.exe"}},
        {"Linux", {"--stub", (top / "stub.exe").string()}, {"authenticode.dll", "plain.exe"}},
    };
    // Both cases publish to the same folder, and the second simply replaces the first.
    for (const Case& c : cases) {
        ProcessResult made = Publish(top, content, out, "1.0.0", c.args);
        ASSERT_EQ(made.exitCode, 0) << c.what << ": " << made.output;
        std::vector<std::string> warned;
        for (size_t at = 0; (at = made.output.find("warning: ", at)) != std::string::npos; ++at) {
            // Cuts the name relative to the program folder. In "warning: /t/program/plain.exe:
            // ..." the folder is found at 9 and has 10 characters, so the name starts at 20 and
            // runs to the colon at 29.
            const size_t name = made.output.find(content.string() + "/", at) + content.string().size() + 1;
            warned.push_back(made.output.substr(name, made.output.find(':', name) - name));
        }
        // Makes the comparison independent of the order in which the files were examined.
        std::sort(warned.begin(), warned.end());
        EXPECT_EQ(warned, c.warned) << c.what << ": " << made.output;
    }
}

// The product server serves the published answers as they are, and its faults still come first.
TEST_F(PublishTool, TheProductServerServesAPublishedFolderAndKeepsItsFaults) {
    ASSERT_EQ(Publish(top, content, out, "1.0.0",
                      {"--component", "QuarraPattern", "1795", (top / "qrvpat.1795").string(), "--filter",
                       (top / "filter.ptn").string(), "--filter-version", "3"})
                  .exitCode,
              0);
    ProductServer server = StartProductServer(out.string());
    ASSERT_FALSE(server.base.empty());
    // The last colon is the one before the port, and stoi stops at the first character that is no
    // digit, so a slash after the port does no harm.
    const int port = std::stoi(server.base.substr(server.base.rfind(':') + 1));
    httplib::SSLClient client("127.0.0.1", port);
    // Certificate checking stays on, with the tests' own authority as the trusted one.
    client.set_ca_cert_path(TlsServerIdentity::Get().caPath.c_str());
    client.enable_server_certificate_verification(true);
    const auto get = [&](const std::string& path) {
        auto answer = client.Get(path);
        // A failed connection has no answer to read, so it becomes status -1 with an empty body
        // and shows as a plain mismatch.
        return answer ? std::make_pair(answer->status, answer->body) : std::make_pair(-1, std::string());
    };
    struct Served {
        const char* path;
        int status;
        std::string body;
    } const served[] = {
        {"/tdw/00000004/manifest", 200, ReadFile(out / "tdw/00000004/manifest")},
        {"/tdw/00000004/files/qrvpat.1795", 200, PatternBytes(1795)},
        {"/nimbra/info", 200, "version=3\nsize=6\n"},
        {"/nimbra/pattern/3", 200, "filter"},
        {"/tdw/00000800/manifest", 404, "component not published\n"},
    };
    for (const Served& s : served) EXPECT_EQ(get(s.path), std::make_pair(s.status, s.body)) << s.path;
    // Version 3 is the one published; another number must not be answered with the current
    // pattern.
    EXPECT_EQ(get("/nimbra/pattern/4").first, 404);

    // An empty file is enough to switch this fault on. It works while the server is running and
    // wins over the manifest, which is still there.
    WriteFile(out / "tdw/00000004/unavailable", "");
    EXPECT_EQ(get("/tdw/00000004/manifest").first, 503);
    // The number is how many requests fail: with 1, the first gets 503 and the next one the
    // published answer. Info and pattern count separately, so the two info requests below leave
    // the pattern's fault unused.
    WriteFile(out / "nimbra/fail-info", "1\n");
    WriteFile(out / "nimbra/fail-pattern", "1\n");
    EXPECT_EQ(get("/nimbra/info").first, 503);
    EXPECT_EQ(get("/nimbra/info").first, 200);
    EXPECT_EQ(get("/nimbra/pattern/3").first, 503);
    EXPECT_EQ(get("/nimbra/pattern/3"), std::make_pair(200, std::string("filter")));
}

}  // namespace
