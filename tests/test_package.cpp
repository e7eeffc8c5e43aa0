// The package step against a product server on 127.0.0.1: real signed packages made by skv-package,
// real extractor processes, the deployment's signed libcurl.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "Downloader/Downloader.h"
#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/Text.h"
#include "support/LocalServers.h"
#include "support/PrivateNetwork.h"
#include "support/ProcessRunner.h"
#include "support/ReportReceiver.h"
#include "support/SmallDisk.h"
#include "support/TestDeployment.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

const char kSystemLibcurl[] = "/usr/lib/x86_64-linux-gnu/libcurl.so.4";
const uint32_t kExtractorNotStarted = 0xFFFFFFFFu;

// The error location SetErrorLocation records for a location number (percentage part removed).
uint32_t LocationOf(const Downloader& d) {
    return d.errorLocation == 0 ? 0 : (d.errorLocation - 1133000000u) / 100u;
}

// Files served by the product server; a path can be made to break off its next few answers.
class ProductServer {
public:
    ProductServer()
        : server_([this](httplib::SSLServer& s) {
              s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
          }) {}

    void Put(const std::string& path, const std::string& content) {
        std::lock_guard<std::mutex> guard(mutex_);
        files_[path] = content;
    }
    // Serves a file as it stands on disk, for content too large to hold in memory.
    void PutFile(const std::string& path, const std::string& file) {
        std::lock_guard<std::mutex> guard(mutex_);
        onDisk_[path] = file;
    }
    void BreakNext(const std::string& path, int times) {
        std::lock_guard<std::mutex> guard(mutex_);
        breaks_[path] = times;
    }
    int Hits(const std::string& path) {
        std::lock_guard<std::mutex> guard(mutex_);
        return hits_[path];
    }
    // From now on the path answers with a body that does not end: `head` and then filler, fast
    // (endless) or a byte every 100 ms (trickling). Each answer stops after kGuardBytes, or 200 trickled
    // bytes, so that a client without a bound fails its test instead of hanging it.
    void Endless(const std::string& path, const std::string& head = {}) { SetUnending(path, head, false); }
    void Trickle(const std::string& path) { SetUnending(path, {}, true); }
    // Body bytes handed to the connections of the path's unending answers so far.
    size_t Sent(const std::string& path) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = unending_.find(path);
        return it == unending_.end() ? 0 : it->second->sent.load();
    }
    static constexpr size_t kGuardBytes = 64 << 20;
    std::string Url(const std::string& path) const { return server_.Url(path); }

private:
    void Serve(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> guard(mutex_);
        ++hits_[req.path];
        if (breaks_[req.path] > 0) {
            --breaks_[req.path];
            // Announces a body and ends the connection before it: the client sees a failed transfer.
            res.set_content_provider(1000, "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (auto disk = onDisk_.find(req.path); disk != onDisk_.end()) {
            auto in = std::make_shared<std::ifstream>(disk->second, std::ios::binary);
            res.set_content_provider(
                static_cast<size_t>(fs::file_size(disk->second)), "application/octet-stream",
                [in](size_t offset, size_t length, httplib::DataSink& sink) {
                    std::vector<char> chunk(std::min<size_t>(length, 256 << 10));
                    in->seekg(static_cast<std::streamoff>(offset));
                    return in->read(chunk.data(), static_cast<std::streamsize>(chunk.size())) &&
                           sink.write(chunk.data(), chunk.size());
                });
            return;
        }
        if (auto unending = unending_.find(req.path); unending != unending_.end()) {
            ServeUnending(unending->second, res);
            return;
        }
        auto it = files_.find(req.path);
        if (it == files_.end()) {
            res.status = 404;
            res.set_content("<html><body><h1>404 Not Found</h1></body></html>\n", "text/html");
            return;
        }
        auto body = std::make_shared<std::string>(it->second);
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                     size_t chunk = std::min<size_t>(length, 64 << 10);
                                     return sink.write(body->data() + offset, chunk);
                                 });
    }

    struct Unending {
        std::string head;
        bool trickle = false;
        std::atomic<size_t> sent{0};
    };

    void SetUnending(const std::string& path, const std::string& head, bool trickle) {
        auto answer = std::make_shared<Unending>();
        answer->head = head;
        answer->trickle = trickle;
        std::lock_guard<std::mutex> guard(mutex_);
        unending_[path] = answer;
    }

    static void ServeUnending(std::shared_ptr<Unending> answer, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [answer](size_t offset, httplib::DataSink& sink) {
                if (offset >= (answer->trickle ? 200 : kGuardBytes)) {
                    sink.done();
                    return true;
                }
                if (answer->trickle) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::string block(answer->trickle ? 1 : 64 << 10, 'e');
                for (size_t i = 0; i < block.size() && offset + i < answer->head.size(); ++i)
                    block[i] = answer->head[offset + i];
                answer->sent += block.size();
                return sink.write(block.data(), block.size());
            });
    }

    std::mutex mutex_;
    std::map<std::string, std::string> files_, onDisk_;
    std::map<std::string, int> breaks_, hits_;
    std::map<std::string, std::shared_ptr<Unending>> unending_;
    LocalHttpsServer server_;
};

// Bytes that do not compress.
std::string Noise(size_t size) {
    std::mt19937_64 random(size);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

struct Package {
    std::string bytes;
    std::string versionXml;
};

// A package made by skv-package from the given files, signed by signer.
Package MakePackage(const std::string& version, const std::map<std::string, std::string>& files,
                    const SigningIdentity& signer, const std::string& language = "en",
                    const std::string& channel = "demo", const std::string& extra = {}) {
    TempDir work;
    WriteFile(work.path() / "content/config.xml", TestDeployment::ScannerConfig());
    for (const auto& [name, content] : files) WriteFile(work.path() / "content" / name, content);
    fs::create_directories(work.path() / "content");
    std::vector<std::string> args = {"--folder",       (work.path() / "content").string(),
                                     "--out",          (work.path() / "SkyvanePackage.exe").string(),
                                     "--version-file", (work.path() / "skyvane.ini.xml").string(),
                                     "--version",      version,
                                     "--language",     language,
                                     "--channel",      channel,
                                     "--key",          signer.files.keyPath,
                                     "--cert",         signer.files.chainPath};
    if (!extra.empty()) args.insert(args.end(), {"--update-launcher", extra});
    auto made = RunProcess(BuiltProgram("skv-package"), args, work.str());
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return {ReadFile(work.path() / "SkyvanePackage.exe"), ReadFile(work.path() / "skyvane.ini.xml")};
}

// The version file the server offers for a package of the given size.
std::string VersionXml(const std::string& version, size_t size, const std::string& updateLauncher = {},
                       const std::string& minimal = {}, const std::string& language = "en") {
    std::string xml = "<skyvane><packageVersion>" + version +
                      "</packageVersion><packageFilePath>SkyvanePackage.exe</packageFilePath>"
                      "<packageLanguage>" +
                      language + "</packageLanguage><packageSize>" + std::to_string(size) +
                      "</packageSize><programChannel>demo</programChannel>";
    if (!updateLauncher.empty()) {
        xml += "<updateLauncher";
        if (!minimal.empty()) xml += " minimalVersion=\"" + minimal + "\"";
        xml += ">" + updateLauncher + "</updateLauncher>";
    }
    return xml + "</skyvane>\n";
}

// A package that is a signed script of the test's own, run in the main program folder the way the
// self-extractor would be. The script must end with an exit: the signature follows its last line.
Package ScriptPackage(const std::string& version, const std::string& script) {
    TempDir work;
    const fs::path file = work.path() / "extractor.sh";
    WriteFile(file, "#!/bin/sh\n" + script + "\n");
    EXPECT_TRUE(TestPki::Sign(file.string(), TestPki::Get().Maker()));
    std::string bytes = ReadFile(file);
    return {bytes, VersionXml(version, bytes.size())};
}

// A package signed by the maker that is no program this system can run.
Package UnstartablePackage(const std::string& version) {
    TempDir work;
    const fs::path file = work.path() / "package.exe";
    WriteFile(file, "not a program\n");
    EXPECT_TRUE(TestPki::Sign(file.string(), TestPki::Get().Maker()));
    std::string bytes = ReadFile(file);
    return {bytes, VersionXml(version, bytes.size())};
}

// Everything below a folder: each path with a file's content, a link's target or "<folder>".
std::map<std::string, std::string> Contents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink())
            contents[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            contents[name] = "<folder>";
        else
            contents[name] = ReadFile(entry.path());
    }
    return contents;
}

// The names of the first contents that differ from `expected` (added, changed or gone), for messages.
std::string Differences(const std::map<std::string, std::string>& expected,
                        const std::map<std::string, std::string>& actual) {
    std::string text;
    for (const auto& [name, content] : actual) {
        auto it = expected.find(name);
        if (it == expected.end())
            text += " added:" + name;
        else if (it->second != content)
            text += " changed:" + name;
    }
    for (const auto& [name, content] : expected)
        if (!actual.count(name)) text += " gone:" + name;
    return text.empty() ? "same" : text;
}

uint64_t FileSize(const fs::path& path) {
    return fs::exists(path) ? fs::file_size(path) : 0;
}

class PackageStep : public testing::Test {
protected:
    PackageStep() {
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
            ::unsetenv(name);
        deployment.WriteConfig(std::string(TestDeployment::kDefaultSettings) + "<SkyvaneServerURL>" +
                               server.Url("/skyvane/") + "</SkyvaneServerURL>");
        const fs::path deploy = deployment.folder();
        fs::copy_file(kSystemLibcurl, deploy / "libcurl.dll");
        TestPki::Sign((deploy / "libcurl.dll").string(), TestPki::Get().Maker());
        fs::copy_file(TlsServerIdentity::Get().caPath, deploy / "curl-ca-bundle.crt");
        WriteFile(deploy / "libeay32.dll", "crypto library\n");
        WriteFile(deploy / "ssleay32.dll", "tls library\n");
        deployment.InstallUpdateLibrary();
    }

    // Publishes a package (and its version file) on the server.
    void Publish(const Package& package) {
        server.Put("/skyvane/skyvane.ini.xml", package.versionXml);
        server.Put("/skyvane/SkyvanePackage.exe", package.bytes);
    }

    // A fresh downloader as the run leaves it before the package step: initialised, and past the
    // network test, which also sets the deployment's CA file. The test's waits are forgotten.
    std::unique_ptr<Downloader> Prepared() {
        auto d = std::make_unique<Downloader>();
        EXPECT_TRUE(d->Initialize());
        (void)d->TestConnection();  // some tests serve no version file: only the CA file matters
        sleeps.waits.clear();
        if (versionBreaks > 0) server.BreakNext("/skyvane/skyvane.ini.xml", versionBreaks);
        versionBreaks = 0;
        return d;
    }

    // Runs the package step in a fresh downloader.
    LauncherResult Step(std::unique_ptr<Downloader>& d, uint32_t& networkFailed, bool silent = false) {
        d = Prepared();
        networkFailed = 0;
        return d->UpdateProgramPackage(networkFailed, silent);
    }
    LauncherResult Step() {
        uint32_t networkFailed;
        return Step(last, networkFailed);
    }

    // Installs version 1.0.0 through the step itself.
    void InstallFirst() {
        Publish(MakePackage("1.0.0", {{"payload.txt", "1.0.0"}, {"old-only.txt", "old"}},
                            TestPki::Get().Maker()));
        ASSERT_EQ(Step(), LR_SUCCESS) << log.Text();
        ASSERT_EQ(Payload(), "1.0.0");
    }

    std::string Payload() const {
        fs::path p = deployment.folder() / "Skyvane/payload.txt";
        return fs::exists(p) ? ReadFile(p) : "<none>";
    }
    fs::path Main() const { return deployment.folder() / "Skyvane"; }
    fs::path Backup() const { return deployment.folder() / "Backup"; }

    TrustedSystemRoot root;
    LogCapture log{0x20000FFF | LOG_CAT_LAUNCHER};
    ProductServer server;
    TestDeployment deployment;
    SleepRecorder sleeps;
    std::unique_ptr<Downloader> last;
    int versionBreaks = 0;  // broken answers of the version file in the next step
};

TEST_F(PackageStep, FirstInstallationThenUpToDate) {
    Publish(
        MakePackage("1.0.1", {{"payload.txt", "1.0.1"}, {"bin/tool.txt", "tool"}}, TestPki::Get().Maker()));
    ASSERT_EQ(Step(), LR_SUCCESS) << log.Text();
    EXPECT_TRUE(log.Has("Local Skyvane version:Not-Found"));
    EXPECT_TRUE(log.Has("Main program out-of-date. Update now."));
    EXPECT_EQ(Payload(), "1.0.1");
    EXPECT_EQ(ReadFile(Main() / "bin/tool.txt"), "tool");
    EXPECT_EQ(ReadFile(Main() / "skyvane.ini.xml"), ReadFile(Backup() / "skyvane.ini.xml"));
    EXPECT_TRUE(fs::exists(Backup() / "SkyvanePackage.exe"));
    EXPECT_FALSE(fs::exists(Backup() / "SkyvanePackage.exe.tmp")) << "moved into the backup";
    EXPECT_FALSE(fs::exists(Backup() / "skyvane.ini.xml.tmp"));
    EXPECT_FALSE(fs::exists(Backup() / "install.incomplete"));
    for (const char* name : {"libcurl.dll", "libeay32.dll", "ssleay32.dll"}) {
        EXPECT_EQ(ReadFile(Main() / name), ReadFile(deployment.folder() / name)) << name;
        EXPECT_TRUE(log.Has(std::string("CopySharedFiles() ") + (deployment.folder() / name).string() +
                            " to " + (Main() / name).string()));
    }
    EXPECT_TRUE(last->ConfirmIntegrity());
    EXPECT_EQ(last->errorLocation, 0u);
    EXPECT_TRUE(sleeps.waits.empty());

    int downloads = server.Hits("/skyvane/SkyvanePackage.exe");
    uint32_t networkFailed;
    ASSERT_EQ(Step(last, networkFailed, true), LR_SUCCESS);
    EXPECT_TRUE(log.Has("Local Skyvane version:demo-1.0.1(en)"));
    EXPECT_TRUE(log.Has("Main program is up-to-date."));
    EXPECT_EQ(server.Hits("/skyvane/SkyvanePackage.exe"), downloads);
}

TEST_F(PackageStep, ForcedExpiryOnlyWhenTheServerPackageIsNewerThanThisLauncher) {
    struct Case {
        const char* server;
        const char* updateLauncher;  // empty: no element
        const char* minimal;
        bool expired;
        const char* notice;
    };
    const Case cases[] = {
        {"1.62.1134", "true", "", true, "New build available. Forced expired"},
        {"1.62.1134", "", "", true, "New build available. Forced expired"},  // the flag defaults to true
        {"1.62.1134", "false", "1.62.1133", false, nullptr},
        {"1.62.1134", "false", "1.63.0", true, "Launcher is too old, Force expired"},
        {"2.0.0", "TRUE", "1.0.0", false, nullptr},      // only exactly "true" sets the flag
        {"1.62.1133", "true", "2.0.0", false, nullptr},  // equal: neither is consulted
        {"1.62.1100", "true", "9.0.0", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.updateLauncher + " " + c.minimal);
        int before = server.Hits("/skyvane/SkyvanePackage.exe");
        size_t newBuild = log.Count("New build available. Forced expired");
        size_t tooOld = log.Count("Launcher is too old, Force expired");
        server.Put("/skyvane/skyvane.ini.xml", VersionXml(c.server, 1, c.updateLauncher, c.minimal));
        LauncherResult result = Step();
        EXPECT_EQ(result == LR_EXPIRED, c.expired) << result;
        EXPECT_EQ(log.Count("New build available. Forced expired") - newBuild,
                  c.notice && std::string(c.notice).find("New") == 0 ? 1u : 0u);
        EXPECT_EQ(log.Count("Launcher is too old, Force expired") - tooOld,
                  c.notice && std::string(c.notice).find("Launcher") == 0 ? 1u : 0u);
        // Without expiry the package (here a 404 page, longer than the announced byte: three
        // attempts) is downloaded; with it nothing is.
        EXPECT_EQ(server.Hits("/skyvane/SkyvanePackage.exe") - before, c.expired ? 0 : 3);
    }
}

TEST_F(PackageStep, LanguageOrChannelMismatchEmptiesTheMainFolderAndReinstalls) {
    InstallFirst();
    WriteFile(Main() / "stale.txt", "left by an older package");
    Publish(MakePackage("1.0.0", {{"payload.txt", "1.0.0 ja"}}, TestPki::Get().Maker(), "ja"));
    ASSERT_EQ(Step(), LR_SUCCESS);
    EXPECT_TRUE(log.Has("Inconsistent language. en instead of ja"));
    EXPECT_FALSE(log.Has("Inconsistent program channel. demo instead of demo"));
    EXPECT_FALSE(fs::exists(Main() / "stale.txt"));
    EXPECT_FALSE(fs::exists(Main() / "old-only.txt"));
    EXPECT_EQ(Payload(), "1.0.0 ja");

    Publish(MakePackage("1.0.0", {{"payload.txt", "1.0.0 beta"}}, TestPki::Get().Maker(), "ja", "beta"));
    ASSERT_EQ(Step(), LR_SUCCESS);
    EXPECT_TRUE(log.Has("Inconsistent program channel. demo instead of beta"));
    EXPECT_EQ(Payload(), "1.0.0 beta");
}

TEST_F(PackageStep, BackupPackageDeletedCountsAsNothingInstalled) {
    InstallFirst();
    fs::remove(Backup() / "SkyvanePackage.exe");
    WriteFile(Main() / "stale.txt", "not part of any package");
    ASSERT_EQ(Step(), LR_SUCCESS);
    EXPECT_EQ(log.Count("Local Skyvane version:Not-Found"), 2u);
    EXPECT_EQ(log.Count("Inconsistent language.  instead of en"), 2u);
    EXPECT_FALSE(fs::exists(Main() / "stale.txt"));
    EXPECT_EQ(Payload(), "1.0.0");
    EXPECT_TRUE(fs::exists(Backup() / "SkyvanePackage.exe"));
}

TEST_F(PackageStep, VersionFileUnreachable) {
    // Three broken answers: with an installation the run goes on.
    InstallFirst();
    versionBreaks = 3;
    std::unique_ptr<Downloader> d;
    uint32_t networkFailed;
    EXPECT_EQ(Step(d, networkFailed), LR_SUCCESS);
    EXPECT_EQ(networkFailed, 1u);
    EXPECT_EQ(LocationOf(*d), 595u);
    EXPECT_NE(d->errorValue, 0u);
    EXPECT_EQ(sleeps.waits, (std::vector<uint32_t>{2000, 2000}));
    EXPECT_EQ(log.Count("Download pkg ver info failed(CURLcode=" + std::to_string(d->errorValue) +
                        "); Retry for the 2th time"),
              1u);
    EXPECT_TRUE(log.Has("Error checking for Skyvane program new version info."));

    // Without one the step fails with the network error.
    fs::remove_all(Main());
    fs::remove_all(Backup());
    versionBreaks = 3;
    EXPECT_EQ(Step(d, networkFailed), LR_NETWORK_ERROR);
    EXPECT_EQ(networkFailed, 1u);
}

TEST_F(PackageStep, VersionFileThatIsNoVersionInformationIsAFailedRead) {
    for (const std::string body : {"<html><body><h1>404 Not Found</h1></body></html>\n", "\x01garbage<<",
                                   "<skyvane><packageVersion>0.0.0</packageVersion></skyvane>"}) {
        server.Put("/skyvane/skyvane.ini.xml", body);
        std::unique_ptr<Downloader> d;
        uint32_t networkFailed;
        EXPECT_EQ(Step(d, networkFailed), LR_INTERNAL_ERROR) << body;
        EXPECT_EQ(networkFailed, 0u);
        EXPECT_EQ(LocationOf(*d), 586u);
        EXPECT_EQ(server.Hits("/skyvane/SkyvanePackage.exe"), 0);
    }
    // The 404 page of a missing version file as well.
    deployment.WriteConfig(std::string(TestDeployment::kDefaultSettings) + "<SkyvaneServerURL>" +
                           server.Url("/nothing/") + "</SkyvaneServerURL>");
    std::unique_ptr<Downloader> d;
    uint32_t networkFailed;
    EXPECT_EQ(Step(d, networkFailed), LR_INTERNAL_ERROR);
    EXPECT_EQ(LocationOf(*d), 586u);
    EXPECT_TRUE(log.Has("HTTP status 404 for " + server.Url("/nothing/skyvane.ini.xml")))
        << "the status the server answered, beside the failed read";
    EXPECT_EQ(d->outcome.failureCause, "HTTP 404 for " + server.Url("/nothing/skyvane.ini.xml"));
}

TEST_F(PackageStep, DownloadSucceedsAtTheSecondAttempt) {
    Publish(MakePackage("1.0.1", {{"payload.txt", "1.0.1"}}, TestPki::Get().Maker()));
    server.BreakNext("/skyvane/SkyvanePackage.exe", 1);
    ASSERT_EQ(Step(), LR_SUCCESS) << log.Text();
    EXPECT_EQ(sleeps.waits, (std::vector<uint32_t>{2000}));
    size_t warnings = 0;
    for (const auto& line : log.Lines())
        if (LogCapture::Message(line).find("Download pkg failed(CURLcode=") == 0) {
            ++warnings;
            EXPECT_NE(line.find("); Retry for the 2th time"), std::string::npos) << line;
        }
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(Payload(), "1.0.1");
}

// Cancels once the package download has moved the bar past its start.
class CancellingDialog : public IProgressDialog {
public:
    void PostToWindow(uint32_t message, uintptr_t percent, intptr_t) override {
        if (message == WM_DL_PROGRESS && percent > 10 && percent <= 35) cancel = true;
    }
    CLockEvent& DialogLock() override { return lock; }
    bool CancelFlag() const override { return cancel; }
    CLockEvent lock;
    bool cancel = false;
};

TEST_F(PackageStep, CancelDuringTheDownload) {
    // Random bytes do not compress: the package is large enough to report progress on the way.
    const std::string noise = Noise(4 << 20);
    Publish(MakePackage("1.0.1", {{"payload.txt", "1.0.1"}, {"noise.bin", noise}}, TestPki::Get().Maker()));
    auto d = Prepared();
    CancellingDialog dialog;
    d->dialog = &dialog;
    uint32_t networkFailed = 0;
    EXPECT_EQ(d->UpdateProgramPackage(networkFailed, false), LR_CANCELLED);
    EXPECT_TRUE(dialog.cancel);
    EXPECT_TRUE(sleeps.waits.empty());
    EXPECT_EQ(server.Hits("/skyvane/SkyvanePackage.exe"), 1);
    EXPECT_EQ(Payload(), "<none>");
    EXPECT_TRUE(log.Has("Canceled by user."));
    EXPECT_FALSE(fs::exists(Backup() / "SkyvanePackage.exe.tmp")) << "nothing resumes a partial download";
}

TEST_F(PackageStep, ThreeBrokenDownloadsLeaveNoPartialFile) {
    InstallFirst();
    Publish(MakePackage("1.0.1", {{"payload.txt", "1.0.1"}}, TestPki::Get().Maker()));
    const int before = server.Hits("/skyvane/SkyvanePackage.exe");
    server.BreakNext("/skyvane/SkyvanePackage.exe", 3);
    ASSERT_EQ(Step(), LR_INTERNAL_ERROR);
    EXPECT_EQ(LocationOf(*last), 789u);
    EXPECT_EQ(server.Hits("/skyvane/SkyvanePackage.exe") - before, 3);
    EXPECT_NE(last->outcome.failureCause.find("download of " + server.Url("/skyvane/SkyvanePackage.exe") +
                                              " failed: "),
              std::string::npos)
        << last->outcome.failureCause;
    EXPECT_FALSE(fs::exists(Backup() / "SkyvanePackage.exe.tmp"));
    EXPECT_EQ(Payload(), "1.0.0");
}

TEST_F(PackageStep, ForeignSignedPackageIsNeverRunAndTheBackupIsRestored) {
    InstallFirst();
    fs::remove(Main() / "old-only.txt");
    Publish(MakePackage("1.0.1", {{"payload.txt", "1.0.1"}}, TestPki::Get().Issue("Other Vendor Ltd.")));
    size_t extractors = log.Count("Start extracting package...");
    ASSERT_EQ(Step(), LR_SUCCESS);
    EXPECT_EQ(LocationOf(*last), 719u);
    EXPECT_TRUE(log.Has("Rolled back to a previous backup."));
    EXPECT_EQ(log.Count("Start extracting package..."), extractors + 1) << "only the backup's extractor ran";
    EXPECT_EQ(Payload(), "1.0.0");
    EXPECT_TRUE(fs::exists(Main() / "old-only.txt")) << "the backup was extracted again";
    EXPECT_TRUE(fs::exists(Backup() / "SkyvanePackage.exe.tmp")) << "the failed package stays for inspection";
    EXPECT_TRUE(last->ConfirmIntegrity());
}

TEST_F(PackageStep, ExtractorFailureRollsBack) {
    InstallFirst();
    // The bare self-extractor, signed: it carries no archive and exits with 2.
    TempDir work;
    fs::copy_file(BuiltProgram("skv-sfx"), work.path() / "bare.exe");
    ASSERT_TRUE(TestPki::Sign((work.path() / "bare.exe").string(), TestPki::Get().Maker()));
    std::string bare = ReadFile(work.path() / "bare.exe");
    Publish({bare, VersionXml("1.0.1", bare.size())});
    ASSERT_EQ(Step(), LR_SUCCESS);
    EXPECT_TRUE(log.Has("Error extracting package. sfx_err(2)"));
    EXPECT_TRUE(log.Has("Rolled back to a previous backup."));
    EXPECT_EQ(Payload(), "1.0.0");
    EXPECT_EQ(last->errorLocation, 0u) << "a non-zero exit records no location";
    EXPECT_TRUE(last->ConfirmIntegrity());
}

TEST_F(PackageStep, FailedFirstInstallationReportsTheFirstFailure) {
    Publish(MakePackage("1.0.1", {{"payload.txt", "1.0.1"}}, TestPki::Get().Issue("Other Vendor Ltd.")));
    ASSERT_EQ(Step(), LR_INTERNAL_ERROR);
    EXPECT_EQ(LocationOf(*last), 719u);
    EXPECT_TRUE(log.Has("Error revert to previous backup."));
    EXPECT_EQ(log.Count("Start extracting package..."), 0u);
}

TEST_F(PackageStep, MissingSharedLibraryFailsTheInstallationAndTheRollback) {
    InstallFirst();
    fs::remove(deployment.folder() / "ssleay32.dll");
    Publish(MakePackage("1.0.1", {{"payload.txt", "1.0.1"}}, TestPki::Get().Maker()));
    ASSERT_EQ(Step(), LR_INTERNAL_ERROR);
    EXPECT_EQ(LocationOf(*last), 834u);
    const std::string source = (deployment.folder() / "ssleay32.dll").string();
    const std::string target = (Main() / "ssleay32.dll").string();
    EXPECT_EQ(log.Count("CopySharedFiles() " + source + " to " + target + " failed(err=2)"), 2u);
    EXPECT_TRUE(log.Has("Error revert to previous backup."));
    // The folder may now mix packages: no run may count it sound.
    EXPECT_TRUE(fs::exists(Backup() / "install.incomplete"));
    EXPECT_FALSE(last->ConfirmIntegrity());
}

TEST_F(PackageStep, DownloadedPackageOfTheWrongSizeIsCorrupted) {
    Package package = MakePackage("1.0.1", {{"payload.txt", "1.0.1"}}, TestPki::Get().Maker());
    // One byte shorter than its version file says (a longer one is stopped by the download itself).
    package.bytes.pop_back();
    Publish(package);
    ASSERT_EQ(Step(), LR_INTERNAL_ERROR);
    EXPECT_EQ(LocationOf(*last), 789u);
    EXPECT_TRUE(log.Has("Skyvane package inconsistent"));
    EXPECT_TRUE(log.Has("Downloaded package is corrupted."));
    EXPECT_EQ(last->outcome.failureCause, "the package from " + server.Url("/skyvane/SkyvanePackage.exe") +
                                              " does not match its version information");
    EXPECT_EQ(log.Count("Start extracting package..."), 0u);
    EXPECT_EQ(ReadFile(Backup() / "SkyvanePackage.exe.tmp"), package.bytes)
        << "a complete download that failed its checks stays for inspection";
}

TEST(CheckPackageIntegrity, TheSizeTiesThePackageToItsVersionFile) {
    TempDir dir;
    LogCapture log;
    const fs::path version = dir.path() / "v.xml", package = dir.path() / "p.exe";
    WriteFile(version, VersionXml("1.0.0", 10));
    struct Case {
        const char* content;  // null: no package file
        bool versionReadable;
        bool sound;
        std::string line;
    };
    const Case cases[] = {
        {"0123456789", true, true, ""},
        {"0123456789a", true, false, "Skyvane package inconsistent"},
        {"012345678", true, false, "Skyvane package inconsistent"},
        {nullptr, true, false, "Fail (2) open package (" + package.string() + ")"},
        {"0123456789", false, false, "Unable to read Skyvane version info"},
    };
    for (const auto& c : cases) {
        fs::remove(package);
        if (c.content) WriteFile(package, c.content);
        WriteFile(version, c.versionReadable ? VersionXml("1.0.0", 10) : "not xml <");
        size_t before = c.line.empty() ? 0 : log.Count(c.line);
        EXPECT_EQ(CheckPackageIntegrity(platform::Utf8ToUtf16(version.string()),
                                        platform::Utf8ToUtf16(package.string())),
                  c.sound)
            << (c.content ? c.content : "(none)");
        if (!c.line.empty()) {
            EXPECT_EQ(log.Count(c.line), before + 1) << c.line;
        }
    }
}

// The extractor process of this test, once it has stopped itself; 0 when the installation ended
// without that.
pid_t StoppedChild(const std::atomic<bool>& ended) {
    while (!ended) {
        bool anyChild = false;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream in(entry.path() / "stat");
            std::string stat;
            if (!std::getline(in, stat)) continue;
            size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid())
                continue;
            anyChild = true;
            if (state == 'T' || state == 't') return std::stoi(entry.path().filename().string());
        }
        if (!anyChild) std::this_thread::yield();
    }
    return 0;
}

TEST_F(PackageStep, KilledExtractorLeavesTheMarkerAndTheInstallationCountsAsNotFound) {
    InstallFirst();
    Package next =
        MakePackage("1.0.1", {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}, {"payload.txt", "1.0.1"}},
                    TestPki::Get().Maker());
    const fs::path versionFile = Backup() / "skyvane.ini.xml.tmp",
                   packageFile = Backup() / "SkyvanePackage.exe.tmp";
    WriteFile(versionFile, next.versionXml);
    WriteFile(packageFile, next.bytes);

    auto d = Prepared();
    ::setenv("SKV_SFX_STOP_AFTER_MOVES", "2", 1);
    bool extracted = true;
    std::atomic<bool> ended{false};
    std::thread install([&] {
        extracted = d->ExtractPackage(platform::Utf8ToUtf16(versionFile.string()),
                                      platform::Utf8ToUtf16(packageFile.string()));
        ended = true;
    });
    pid_t extractor = StoppedChild(ended);
    ::unsetenv("SKV_SFX_STOP_AFTER_MOVES");
    if (extractor <= 0) install.join();
    ASSERT_GT(extractor, 0);
    EXPECT_TRUE(fs::exists(Backup() / "install.incomplete")) << "written before the extractor started";
    ::kill(extractor, SIGKILL);
    install.join();
    EXPECT_FALSE(extracted);
    EXPECT_TRUE(log.Has("Error extracting package. sfx_err(137)"));
    // The folder now mixes the two packages while the version file and the backup still agree.
    EXPECT_TRUE(CheckPackageIntegrity(platform::Utf8ToUtf16((Main() / "skyvane.ini.xml").string()),
                                      platform::Utf8ToUtf16((Backup() / "SkyvanePackage.exe").string())));
    EXPECT_TRUE(fs::exists(Backup() / "install.incomplete"));

    auto after = std::make_unique<Downloader>();
    ASSERT_TRUE(after->Initialize());
    PackageVersionInfo local;
    local.major = 7;
    ASSERT_TRUE(after->GetLocalVersion(local));
    EXPECT_EQ(local.major, 0u);
    EXPECT_TRUE(local.language.empty());
    EXPECT_FALSE(after->ConfirmIntegrity());
    EXPECT_EQ(LocationOf(*after), 474u);

    // The next run with the server reachable empties the folder and installs again.
    Publish(next);
    ASSERT_EQ(Step(), LR_SUCCESS);
    EXPECT_EQ(Payload(), "1.0.1");
    EXPECT_FALSE(fs::exists(Main() / "old-only.txt"));
    EXPECT_FALSE(fs::exists(Backup() / "install.incomplete"));
    EXPECT_TRUE(last->ConfirmIntegrity());
}

TEST_F(PackageStep, FullDiskDuringDownloadOrExtractionKeepsThePreviousInstallation) {
    if (!CanDropPrivileges()) GTEST_SKIP() << "needs a child process";
    InstallFirst();
    const std::string backupBefore = ReadFile(Backup() / "SkyvanePackage.exe");
    // A file-size limit plays the full disk: writes past it fail with EFBIG (SIGXFSZ ignored, which
    // the extractor inherits).
    auto withLimit = [&](rlim_t limit) {
        return RunInChild([&, limit](std::string& detail) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit cap{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &cap);
            uint32_t networkFailed = 0;
            auto d = Prepared();
            LauncherResult result = d->UpdateProgramPackage(networkFailed, false);
            detail = std::to_string(result) + " at " + std::to_string(LocationOf(*d));
            return true;
        });
    };

    // Download: the package does not fit. Limits follow the package's size, since the extractor in
    // front of it is several times larger in a sanitized build.
    const std::string noise = Noise(2 << 20);
    const Package tooLarge =
        MakePackage("1.0.1", {{"payload.txt", "1.0.1"}, {"noise.bin", noise}}, TestPki::Get().Maker());
    Publish(tooLarge);
    SubjectResult download = withLimit(tooLarge.bytes.size() - (1 << 20));
    ASSERT_TRUE(download.ran) << download.detail;
    EXPECT_EQ(download.detail, std::to_string(LR_INTERNAL_ERROR) + " at 789");
    EXPECT_FALSE(fs::exists(Backup() / "SkyvanePackage.exe.tmp"))
        << "a partial file would keep the disk full";

    // Extraction: the package fits, what it unpacks does not.
    const Package fits =
        MakePackage("1.0.1", {{"payload.txt", "1.0.1"}, {"zeros.bin", std::string(16 << 20, '\0')}},
                    TestPki::Get().Maker());
    ASSERT_LT(fits.bytes.size() + (1 << 20), 16u << 20);
    Publish(fits);
    SubjectResult extraction = withLimit(fits.bytes.size() + (1 << 20));
    ASSERT_TRUE(extraction.ran) << extraction.detail;
    EXPECT_EQ(extraction.detail, std::to_string(LR_SUCCESS) + " at 0");
    EXPECT_TRUE(log.Has("Error extracting package. sfx_err(5)"));
    EXPECT_TRUE(log.Has("Rolled back to a previous backup."));

    EXPECT_EQ(ReadFile(Backup() / "SkyvanePackage.exe"), backupBefore);
    EXPECT_EQ(Payload(), "1.0.0");
    EXPECT_FALSE(fs::exists(Main() / "zeros.bin"));
    Downloader d;
    ASSERT_TRUE(d.Initialize());
    EXPECT_TRUE(d.ConfirmIntegrity()) << "the previous installation is still startable";
}

// The folders of the fixture made after it (the deployment among them) on a tmpfs.
class TemporaryFoldersOnTmpfs {
protected:
    TemporaryFoldersOnTmpfs() {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", "/dev/shm", 1);
    }
    ~TemporaryFoldersOnTmpfs() {
        if (saved_) {
            ::setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> saved_;
};

class LargePackageStep : protected TemporaryFoldersOnTmpfs, public PackageStep {};

// A package of 1 GiB, twice what fits in a sealed copy, installs: the launcher downloaded it into its
// own backup folder, where no one else can change it, so it is checked and started as it lies. The
// extractor ignores what lies between itself and its archive, so a hole there makes the size.
TEST_F(LargePackageStep, AOneGibibytePackageInstalls) {
    if (!fs::is_directory("/dev/shm") || deployment.folder().string().rfind("/dev/shm/", 0) != 0)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    const Package small = MakePackage("1.0.1", {{"payload.txt", "1.0.1"}}, TestPki::Get().Maker());
    const size_t derLength =
        (static_cast<size_t>(static_cast<uint8_t>(small.bytes[small.bytes.size() - 32])) << 24) |
        (static_cast<size_t>(static_cast<uint8_t>(small.bytes[small.bytes.size() - 31])) << 16) |
        (static_cast<size_t>(static_cast<uint8_t>(small.bytes[small.bytes.size() - 30])) << 8) |
        static_cast<uint8_t>(small.bytes[small.bytes.size() - 29]);
    const std::string unsigned_ = small.bytes.substr(0, small.bytes.size() - 40 - derLength);
    const size_t stub = static_cast<size_t>(fs::file_size(BuiltProgram("skv-sfx")));
    ASSERT_LT(stub, unsigned_.size());
    const uint64_t hole = (uint64_t{1} << 30) - unsigned_.size();

    TempDir work;
    const fs::path package = work.path() / "SkyvanePackage.exe";
    {
        std::ofstream out(package, std::ios::binary);
        out.write(unsigned_.data(), static_cast<std::streamsize>(stub));
        out.seekp(static_cast<std::streamoff>(stub + hole));
        out.write(unsigned_.data() + stub, static_cast<std::streamsize>(unsigned_.size() - stub));
        ASSERT_TRUE(out.good());
    }
    TestPki::Sign(package.string(), TestPki::Get().Maker());
    const uint64_t size = fs::file_size(package);
    ASSERT_GT(size, uint64_t{1} << 30);
    ASSERT_GT(size, platform::PinnedFile::kMaxSealedSize * 2);
    server.Put("/skyvane/skyvane.ini.xml", VersionXml("1.0.1", static_cast<size_t>(size)));
    server.PutFile("/skyvane/SkyvanePackage.exe", package.string());

    ASSERT_EQ(Step(), LR_SUCCESS) << log.Text();
    EXPECT_EQ(Payload(), "1.0.1");
    EXPECT_FALSE(log.Has("executing package extractor")) << log.Text();
    EXPECT_FALSE(log.Has("Rolled back"));
    EXPECT_EQ(fs::file_size(Backup() / "SkyvanePackage.exe"), size);
    EXPECT_TRUE(last->ConfirmIntegrity());
}

// A failed installation takes away what it added, and only that: afterwards the folder holds exactly
// what it held before (the previous package extracted again), the components' files and whatever else
// was there included.
TEST_F(PackageStep, RollbackLeavesExactlyWhatTheFolderHeldBefore) {
    InstallFirst();
    WriteFile(Main() / "pattern/kept.ptn", "a pattern of the component step");
    WriteFile(Main() / "notes.txt", "not part of any package");
    // Writes beside, over and into what is there, as an extractor stopped part-way would have.
    const std::string writes =
        "echo cut > only-new.txt\n"
        "mkdir -p new/tree && echo x > new/tree/file.txt\n"
        "echo added > pattern/added.ptn\n"
        "echo 1.0.1 > payload.txt\n"
        "rm -f old-only.txt\n"
        "ln -s /etc new-link\n";
    struct Case {
        const char* what;
        Package package;
        uint32_t location;  // of the failed installation; 0: none
        std::string line;   // its log line
        int extractorStarts;
    };
    const Case cases[] = {
        {"extractor writes and fails", ScriptPackage("1.0.1", writes + "exit 7"), 0,
         "Error extracting package. sfx_err(7)", 2},
        // A folder where the version file goes: the extraction succeeds, the version file cannot be
        // installed, and the folder (of a kind the file was not) goes as well.
        {"version file not installed",
         ScriptPackage("1.0.1", writes + "rm -f skyvane.ini.xml && mkdir skyvane.ini.xml && "
                                         "echo x > skyvane.ini.xml/inside\nexit 0"),
         735, "Error(5) update Skyvane version info.", 2},
        {"extractor cannot be started", UnstartablePackage("1.0.1"), 698,
         "Error(" + std::to_string(platform::kErrBadFormat) + ") executing package extractor.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = Contents(Main());
        const std::string backupBefore = ReadFile(Backup() / "SkyvanePackage.exe");
        const size_t rollbacks = log.Count("Rolled back to a previous backup.");
        const size_t starts = log.Count("Start extracting package...");
        Publish(c.package);
        ASSERT_EQ(Step(), LR_SUCCESS) << log.Text();
        EXPECT_EQ(LocationOf(*last), c.location);
        EXPECT_TRUE(log.Has(c.line));
        EXPECT_EQ(log.Count("Start extracting package..."), starts + c.extractorStarts);
        EXPECT_EQ(log.Count("Rolled back to a previous backup."), rollbacks + 1);
        EXPECT_EQ(Differences(before, Contents(Main())), "same");
        EXPECT_EQ(ReadFile(Backup() / "SkyvanePackage.exe"), backupBefore)
            << "the failed package is no backup";
        EXPECT_FALSE(fs::exists(Backup() / "install.incomplete"));
        EXPECT_TRUE(last->ConfirmIntegrity());
    }
}

// A full disk part-way through an installation, on the main program folder's own small disk: the
// self-extractor fails on its failed writes, a foreign extractor leaves the disk full, and in both
// cases the rollback frees what the failed package took and restores exactly the previous folder.
TEST_F(PackageStep, FullDiskPartWayRollsBackToExactlyWhatTheFolderHeld) {
    if (!CanMountSmallDisk()) GTEST_SKIP() << "needs the right to mount a tmpfs";
    InstallFirst();
    WriteFile(Main() / "pattern/kept.ptn", "a pattern of the component step");
    const auto before = Contents(Main());
    size_t used = 0;
    for (const auto& [name, content] : before) used += content.size();
    struct Case {
        const char* what;
        Package package;
        std::string line;
    };
    const Case cases[] = {
        {"the self-extractor",
         MakePackage("1.0.1", {{"payload.txt", "1.0.1"}, {"zeros.bin", std::string(8 << 20, '\0')}},
                     TestPki::Get().Maker()),
         "Error extracting package. sfx_err(5)"},
        {"an extractor that writes until the disk is full",
         ScriptPackage("1.0.1",
                       "echo new > first.txt\nmkdir -p more && head -c 16777216 /dev/zero > more/big.bin "
                       "|| exit 9\nexit 0"),
         "Error extracting package. sfx_err(9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Publish(c.package);
        const size_t rollbacks = log.Count("Rolled back to a previous backup.");
        // Room for the previous package and the shared libraries' copies, not for the new package.
        SubjectResult run = RunInChild(
            [&](std::string& detail) {
                if (!MountSmallDisk(Main(), used + (2 << 20), detail)) return false;
                uint32_t networkFailed = 0;
                auto d = Prepared();
                LauncherResult result = d->UpdateProgramPackage(networkFailed, false);
                detail = std::to_string(result) + " at " + std::to_string(LocationOf(*d)) + ", folder " +
                         Differences(before, Contents(Main()));
                return true;
            },
            120000);
        ASSERT_TRUE(run.ran && run.value) << run.detail;
        EXPECT_EQ(run.detail, std::to_string(LR_SUCCESS) + " at 0, folder same");
        EXPECT_TRUE(log.Has(c.line));
        EXPECT_EQ(log.Count("Rolled back to a previous backup."), rollbacks + 1);
    }
}

TEST_F(PackageStep, AnOlderPackageOnTheServerDownloadsNothing) {
    // Newer than this launcher, which need not be replaced for it.
    Publish(MakePackage("2.1.5", {{"payload.txt", "2.1.5"}}, TestPki::Get().Maker(), "en", "demo", "false"));
    ASSERT_EQ(Step(), LR_SUCCESS) << log.Text();
    const int downloads = server.Hits("/skyvane/SkyvanePackage.exe");
    for (const char* offered : {"2.1.4", "2.0.9", "1.9.9", "2.1.5"}) {
        SCOPED_TRACE(offered);
        server.Put("/skyvane/skyvane.ini.xml", VersionXml(offered, 1, "false"));
        const size_t upToDate = log.Count("Main program is up-to-date.");
        const size_t outOfDate = log.Count("Main program out-of-date. Update now.");
        ASSERT_EQ(Step(), LR_SUCCESS);
        EXPECT_EQ(log.Count("Main program is up-to-date."), upToDate + 1);
        EXPECT_EQ(log.Count("Main program out-of-date. Update now."), outOfDate);
        EXPECT_EQ(server.Hits("/skyvane/SkyvanePackage.exe"), downloads);
        EXPECT_EQ(Payload(), "2.1.5");
    }
}

TEST_F(PackageStep, PackageDownloadMakesThreeAttempts) {
    struct Case {
        int broken;  // answers that break off
        LauncherResult result;
        const char* payload;
    };
    const Case cases[] = {
        {2, LR_SUCCESS, "1.0.1"},         // the third attempt brings it
        {3, LR_INTERNAL_ERROR, "1.0.1"},  // no fourth: the size check judges what is there
    };
    const char* versions[] = {"1.0.1", "1.0.2"};
    for (size_t i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.broken);
        Publish(MakePackage(versions[i], {{"payload.txt", versions[i]}}, TestPki::Get().Maker()));
        server.BreakNext("/skyvane/SkyvanePackage.exe", c.broken);
        const int hits = server.Hits("/skyvane/SkyvanePackage.exe");
        EXPECT_EQ(Step(), c.result) << log.Text();
        EXPECT_EQ(server.Hits("/skyvane/SkyvanePackage.exe") - hits, 3);
        EXPECT_EQ(sleeps.waits, (std::vector<uint32_t>{2000, 2000}));
        EXPECT_EQ(Payload(), c.payload);
        if (c.result != LR_SUCCESS) {
            EXPECT_EQ(LocationOf(*last), 789u);
        }
    }
    size_t second = 0, third = 0;
    for (const auto& line : log.Lines()) {
        const std::string message = LogCapture::Message(line);
        if (message.rfind("Download pkg failed(CURLcode=", 0) != 0) continue;
        second += message.find("); Retry for the 2th time") != std::string::npos;
        third += message.find("); Retry for the 3th time") != std::string::npos;
    }
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(third, 2u);
}

// The version file is a data file: its download ends at the data files' size, and within minutes.
TEST_F(PackageStep, VersionFileDownloadIsBoundedInSizeAndTime) {
    const std::string path = "/skyvane/skyvane.ini.xml";
    const fs::path temp = Backup() / "skyvane.ini.xml.tmp";
    const size_t cap = XmlParser::kMaxSourceBytes;
    // Exactly the largest data file: read as usual (the package it names is missing).
    std::string xml = VersionXml("1.0.0", 1);
    server.Put(path, xml + std::string(cap - xml.size(), ' '));
    ASSERT_EQ(Step(), LR_INTERNAL_ERROR);
    EXPECT_EQ(LocationOf(*last), 789u);
    EXPECT_TRUE(log.Has("Server Skyvane version:demo-1.0.0(en)"));
    EXPECT_EQ(FileSize(temp), cap);

    // One byte more, or no end at all: the transfer stops at the bound and fails.
    struct Case {
        const char* what;
        std::function<void()> serve;
    };
    const Case cases[] = {
        {"one byte too many", [&] { server.Put(path, xml + std::string(cap + 1 - xml.size(), ' ')); }},
        {"endless", [&] { server.Endless(path, xml); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.serve();
        const size_t downloads = log.Count("Start downloading package...");
        std::unique_ptr<Downloader> d;
        uint32_t networkFailed = 0;
        EXPECT_EQ(Step(d, networkFailed), LR_NETWORK_ERROR);
        EXPECT_EQ(LocationOf(*d), 595u);
        EXPECT_EQ(d->errorValue, 63u) << "CURLE_FILESIZE_EXCEEDED";
        EXPECT_EQ(FileSize(temp), cap + 1);
        EXPECT_EQ(log.Count("Start downloading package..."), downloads);
    }
    EXPECT_LT(server.Sent(path), ProductServer::kGuardBytes);

    // A server that trickles a byte at a time keeps each attempt only until the deadline.
    auto d = Prepared();
    server.Trickle(path);
    const int hits = server.Hits(path);
    d->versionFileBound.deadlineSeconds = 1;
    uint32_t networkFailed = 0;
    EXPECT_EQ(d->UpdateProgramPackage(networkFailed, false), LR_NETWORK_ERROR);
    EXPECT_EQ(LocationOf(*d), 595u);
    EXPECT_EQ(d->errorValue, 28u) << "CURLE_OPERATION_TIMEDOUT";
    EXPECT_EQ(server.Hits(path) - hits, 3);
}

// The package may not grow past the size its version file gives: the download stops there and fails,
// and its partial file goes (nothing resumes it), although its first bytes are the right package.
TEST_F(PackageStep, PackageDownloadStopsOnceItPassesTheAnnouncedSize) {
    const Package package = MakePackage("1.0.1", {{"payload.txt", "1.0.1"}}, TestPki::Get().Maker());
    const std::string path = "/skyvane/SkyvanePackage.exe";
    const fs::path temp = Backup() / "SkyvanePackage.exe.tmp";
    struct Case {
        const char* what;
        std::function<void()> serve;
    };
    const Case cases[] = {
        {"the package and more", [&] { server.Put(path, package.bytes + std::string(8 << 20, 'm')); }},
        {"the package and no end", [&] { server.Endless(path, package.bytes); }},
    };
    server.Put("/skyvane/skyvane.ini.xml", package.versionXml);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.serve();
        const size_t exceeded = log.Count("Download pkg failed(CURLcode=63); Retry for the 2th time");
        ASSERT_EQ(Step(), LR_INTERNAL_ERROR);
        EXPECT_EQ(LocationOf(*last), 789u);
        EXPECT_EQ(log.Count("Download pkg failed(CURLcode=63); Retry for the 2th time"), exceeded + 1);
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_EQ(Payload(), "<none>");
    }
    EXPECT_LT(server.Sent(path), ProductServer::kGuardBytes);
}

}  // namespace

namespace {

// In a silent run only: the "up-to-date" usage event, and the tray update after an installation.
TEST_F(PackageStep, TheUpToDateEventAndTheTrayUpdateHappenOnlyInSilentRuns) {
    auto run = RunInPrivateNetwork([&] {
        // Inside the namespace, where the report receiver may take 127.0.0.1:443: a server of its own.
        ProductServer local;
        ReportReceiver receiver(ReportReceiver::Mode::Answer200);
        if (!receiver.started()) return std::string("no receiver");
        fs::create_directories(root.root() / "etc/ssl/certs");
        fs::copy_file(TlsServerIdentity::Get().caPath, root.root() / "etc/ssl/certs/ca-certificates.crt",
                      fs::copy_options::overwrite_existing);
        deployment.WriteConfig(std::string(TestDeployment::kDefaultSettings) + "<SkyvaneServerURL>" +
                               local.Url("/skyvane/") +
                               "</SkyvaneServerURL><QLXURL>https://127.0.0.1/qlx/event</QLXURL>");
        std::string out;
        size_t seen = 0;
        for (bool silent : {false, true}) {
            const Package package =
                MakePackage(silent ? "1.0.2" : "1.0.1", {{"payload.txt", "x"}}, TestPki::Get().Maker());
            local.Put("/skyvane/skyvane.ini.xml", package.versionXml);
            local.Put("/skyvane/SkyvanePackage.exe", package.bytes);
            LogCapture steps;
            for (int pass = 0; pass < 2; ++pass) {  // installs, then finds it up to date
                auto d = std::make_unique<Downloader>();
                if (!d->Initialize()) return std::string("not initialised");
                (void)d->TestConnection();
                uint32_t networkFailed = 0;
                if (d->UpdateProgramPackage(networkFailed, silent) != LR_SUCCESS)
                    return "step failed\n" + steps.Text();
            }
            const auto requests = receiver.Requests();
            out += std::string(silent ? "silent:" : "window:") +
                   " tray=" + std::to_string(steps.Count("Update Tray ...")) +
                   " up-to-date=" + std::to_string(steps.Count("Main program is up-to-date.")) +
                   " events=" + std::to_string(requests.size() - seen);
            for (size_t i = seen; i < requests.size(); ++i)
                out += requests[i].body.find("\"SkipUpdateMainProgram\"") != std::string::npos ? " skip"
                                                                                               : " other";
            seen = requests.size();
            out += "; ";
        }
        return out;
    });
    if (!run.available) GTEST_SKIP() << "no private network namespace here: " << run.output;
    ASSERT_TRUE(run.ran) << run.output;
    EXPECT_EQ(run.output,
              "window: tray=0 up-to-date=1 events=0; silent: tray=1 up-to-date=1 events=1 skip; ");
}

}  // namespace
