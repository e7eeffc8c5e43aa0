// The cloud-query filter step against the real filter-library stand-in ("NimbraHdler.dll", signed by
// the test PKI) and the product server's filter service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "Downloader/Downloader.h"
#include "Downloader/NimbraUpdater.h"
#include "common/GetGUIDInternal.h"
#include "platform/Text.h"
#include "support/LocalServers.h"
#include "support/ProcessRunner.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace skvtest;

// Runs the filter step end to end. A product server process serves a pattern over TLS, the filter
// library is copied into a temporary program folder and signed, and UpdateNimbraFilter() loads it,
// asks for the offered version and downloads the pattern. Fault files in the served folder make
// the server fail a set number of requests. The tests judge the step by its result, error location
// and value, log lines, recorded waits and the files left in the pattern folder. The last two
// tests call NimbraUpdater and the progress callback directly, without the server.
constexpr uint32_t kNetworkCode = 0x20000008;

// Records every posted percentage and raises the cancel flag, as a user would, once one of them
// reaches cancelAtPercent. The default of -1 never cancels.
class CancellingDialog : public IProgressDialog {
public:
    void PostToWindow(uint32_t, uintptr_t percent, intptr_t) override {
        std::lock_guard<std::mutex> guard(mutex);
        posted.push_back(static_cast<uint32_t>(percent));
        if (cancelAtPercent >= 0 && percent >= static_cast<uintptr_t>(cancelAtPercent)) {
            // The flag changes under the lock that DialogLock() hands out; mutex is there for
            // posted.
            CLockEvent::Guard lock(dialogLock);
            cancel = true;
        }
    }
    CLockEvent& DialogLock() override { return dialogLock; }
    bool CancelFlag() const override { return cancel; }

    std::mutex mutex;
    std::vector<uint32_t> posted;
    CLockEvent dialogLock;
    bool cancel = false;
    int cancelAtPercent = -1;
};

class NimbraFilter : public testing::Test {
protected:
    // The order matters: the trust anchors and the CA bundle must be in place before a signature
    // or certificate is checked, and the served files before the server is asked for them. The
    // server comes last because its address is known only from its own output.
    void SetUp() override {
        TestPki::Get().InstallTrustAnchors(root_.root().string());
        fs::create_directories(root_.root() / "etc/ssl/certs");
        fs::copy_file(TlsServerIdentity::Get().caPath, root_.root() / "etc/ssl/certs/ca-certificates.crt");
        fs::create_directories(mainFolder());
        fs::create_directories(patterns());
        fs::create_directories(top_.path() / "backup");
        InstallLibrary(std::string(SKV_BINARY_DIR) + "/bin/NimbraHdler.dll");

        pattern_.assign(1 << 20, '\0');
        // The odd factor 131 runs through all 256 byte values (7, 138, 13 and so on), so zero
        // bytes and other binary content must survive the download too.
        for (size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<char>(i * 131 + 7);
        WriteFile(served() / "nimbra/filter.ptn", pattern_);
        WriteFile(served() / "nimbra/version", "7\n");
        const TlsServerIdentity& tls = TlsServerIdentity::Get();
        server_ = std::make_unique<BackgroundProcess>(
            BuiltProgram("skv-product-server"),
            std::vector<std::string>{"--cert", tls.certPath, "--key", tls.keyPath, "--root",
                                     served().string()});
        std::string listening = server_->WaitForLine("listening https://127.0.0.1:");
        ASSERT_FALSE(listening.empty()) << "the product server did not start";
        base_ = listening.substr(listening.find("https://"));

        downloader_.config.SkyvanePath = mainFolder().u16string();
        downloader_.config.BackupPath = (top_.path() / "backup").u16string();
        reader_.nimbraEnabled = true;
        reader_.nimbraServer = platform::Utf8ToUtf16(base_ + "nimbra/");
        reader_.patternFolder = patterns().u16string();
    }

    fs::path mainFolder() const { return top_.path() / "Skyvane"; }
    fs::path patterns() const { return top_.path() / "pattern"; }
    fs::path served() const { return top_.path() / "served"; }
    // Installs any built library under the one name the step loads, and signs the copy rather than
    // the build's own file. A failed assertion in here ends only this helper, not the test that
    // called it.
    void InstallLibrary(const std::string& built, bool sign = true) {
        // A new file, not the old one rewritten: the loader knows an already loaded file by its inode.
        fs::remove(mainFolder() / "NimbraHdler.dll");
        fs::copy_file(built, mainFolder() / "NimbraHdler.dll");
        if (sign) {
            ASSERT_TRUE(TestPki::Sign((mainFolder() / "NimbraHdler.dll").string(), TestPki::Get().Maker()));
        }
    }
    // Version 3 is below the served 7, so the query offers an update.
    void OldPattern() {
        WriteFile(patterns() / "nimbra.ptn", "old pattern");
        WriteFile(patterns() / "nimbra.ver", "3\n");
    }
    // The count covers all steps the test has run so far: a download followed by an up-to-date
    // step still gives 1 for the pattern.
    size_t Requests(const std::string& text) {
        // No log line contains this text, so the call waits out its whole time-out.
        server_->WaitForLine("\x01never", 200);  // lets the server's log lines arrive
        size_t count = 0;
        for (const std::string& line : server_->Lines())
            if (line.find(text) != std::string::npos) ++count;
        return count;
    }

    // Members are destroyed in reverse order, so server_ goes before top_, which holds the folder
    // it serves.
    TempDir top_;
    ScopedSystemRoot root_;
    std::string pattern_;
    std::unique_ptr<BackgroundProcess> server_;
    std::string base_;
    Downloader downloader_;
    SkyvaneConfigReader reader_;
    SleepRecorder sleeps_;
};

// LR_SUCCESS is also the result of a real update; the missing load line and the absence of
// requests show that the step was skipped.
TEST_F(NimbraFilter, DisabledModuleLoadsNothing) {
    reader_.nimbraEnabled = false;
    LogCapture log;
    EXPECT_EQ(downloader_.UpdateNimbraFilter(reader_), LR_SUCCESS);
    EXPECT_TRUE(log.Has("Nimbra disabled. Won't check for update"));
    EXPECT_FALSE(log.Has("DLLNimbraHdler::LoadAPI()"));
    EXPECT_EQ(Requests("GET /nimbra/"), 0u);
}

TEST_F(NimbraFilter, NewPatternIsDownloadedWithProgress) {
    OldPattern();
    CancellingDialog dialog;
    downloader_.dialog = &dialog;
    LogCapture log;
    EXPECT_EQ(downloader_.UpdateNimbraFilter(reader_), LR_SUCCESS);
    EXPECT_EQ(ReadFile(patterns() / "nimbra.ptn"), pattern_);
    EXPECT_EQ(ReadFile(patterns() / "nimbra.ver"), "7\n");
    EXPECT_FALSE(fs::exists(patterns() / "nimbra.ptn.partial"));
    EXPECT_TRUE(log.Has("Nimbra enabled. Update bloom filter now..."));
    // The size is a floating-point number, hence the six decimals after 1 << 20.
    EXPECT_TRUE(log.Has("QueryPtnInfoResult Ver=7,Size=1048576.000000,ErrCode=0"));
    EXPECT_TRUE(log.Has("Nimbra updated successfully"));
    EXPECT_TRUE(log.Has("No proxy for Nimbra"));
    char guid[MACHINE_GUID_BUFFER];
    GetMachineGUID(guid);
    EXPECT_TRUE(log.Has(std::string("InitializeNimbra() UserAgent=Skyvane Launcher;1.62;1133;;") + guid));
    ASSERT_FALSE(dialog.posted.empty());
    // The download owns the bar from 67 to 92, that is 67 + 25 * done / total.
    EXPECT_GE(dialog.posted.front(), 67u);
    EXPECT_EQ(dialog.posted.back(), 92u) << "the whole download brings the bar to 92";
    EXPECT_TRUE(sleeps_.waits.empty());

    // Now up to date: no download.
    LogCapture again;
    // The installed version now equals the served one. The query still succeeds, and its size of 0
    // means that there is nothing to fetch.
    EXPECT_EQ(downloader_.UpdateNimbraFilter(reader_), LR_SUCCESS);
    EXPECT_TRUE(again.Has("QueryPtnInfoResult Ver=7,Size=0.000000,ErrCode=0"));
    EXPECT_TRUE(again.Has("Nimbra no need update"));
    EXPECT_EQ(Requests("GET /nimbra/pattern/7"), 1u);
}

// Query and update each get three tries, with a wait of 2000 between tries and none after the
// last. Two faults are therefore survived with two waits and no error recorded, while three end
// the step.
TEST_F(NimbraFilter, FailuresRetriesAndCodes) {
    struct Case {
        const char* what;
        const char* faultFile;
        // Written into faultFile: how many requests fail before the server answers properly again.
        int faults;
        LauncherResult result;
        uint32_t location;  // 0: none recorded
        // The expected errorValue: the library's result code after a failed query, the HTTP status
        // after a failed update.
        uint32_t value;
        std::vector<std::string> lines;
        std::vector<uint32_t> waits;
    };
    // The log shows the code in decimal: 536870920 is kNetworkCode, 0x20000008. "2th" and "3th"
    // are the literal log text, with the number of the coming try.
    const Case cases[] = {
        {"two query failures, then success",
         "fail-info",
         2,
         LR_SUCCESS,
         0,
         0,
         {"QueryServerPtnInfo() failed 536870920; Retry for the 2th time.",
          "QueryServerPtnInfo() failed 536870920; Retry for the 3th time.", "Nimbra updated successfully"},
         {2000, 2000}},
        {"three query failures",
         "fail-info",
         3,
         LR_NETWORK_ERROR,
         905,
         kNetworkCode,
         {"NimbraQueryRemoteServerPtnInfo() NIMBRA_NETWORK_ERROR"},
         {2000, 2000}},
        {"three update failures",
         "fail-pattern",
         3,
         LR_NETWORK_ERROR,
         945,
         503,
         {"TryUpdateBloomFilter() failed 536870920; Retry for the 2th time.",
          "TryUpdateBloomFilter() failed 536870920; Retry for the 3th time.",
          "NimbraTryUpdateSmartFilterComponents() NIMBRA_NETWORK_ERROR detail(503)"},
         {2000, 2000}},
    };
    for (const Case& c : cases) {
        // Needed for every case: the first one installs version 7, after which the update case
        // would find nothing to download.
        OldPattern();
        WriteFile(served() / "nimbra" / c.faultFile, std::to_string(c.faults) + "\n");
        // A new downloader has no error recorded yet, while sleeps_ is shared by the cases and has
        // to be cleared.
        Downloader downloader;
        downloader.config.SkyvanePath = downloader_.config.SkyvanePath;
        downloader.config.BackupPath = downloader_.config.BackupPath;
        sleeps_.waits.clear();
        LogCapture log;
        EXPECT_EQ(downloader.UpdateNimbraFilter(reader_), c.result) << c.what;
        // Location 905 is recorded as 1133000000 + 90500 = 1133090500. The two lowest digits stay
        // 0 in these cases, which attach no dialog.
        EXPECT_EQ(downloader.errorLocation, c.location ? 1133000000u + c.location * 100u : 0u) << c.what;
        EXPECT_EQ(downloader.errorValue, c.value) << c.what;
        for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << c.what << ": " << line;
        EXPECT_EQ(sleeps_.waits, c.waits) << c.what;
        if (c.result != LR_SUCCESS) {
            EXPECT_EQ(ReadFile(patterns() / "nimbra.ptn"), "old pattern")
                << c.what << ": the old pattern stays";
            EXPECT_EQ(ReadFile(patterns() / "nimbra.ver"), "3\n") << c.what;
        }
        // Left in place, the file could fail requests of the next case as well.
        fs::remove(served() / "nimbra" / c.faultFile);
    }
}

// Here the connection itself fails, yet the outcome equals that of three failed query answers:
// location 905, the same code and two waits.
TEST_F(NimbraFilter, UnreachableServiceIsANetworkError) {
    reader_.nimbraServer =
        platform::Utf8ToUtf16("https://127.0.0.1:" + std::to_string(FreePort()) + "/nimbra/");
    LogCapture log;
    EXPECT_EQ(downloader_.UpdateNimbraFilter(reader_), LR_NETWORK_ERROR);
    EXPECT_EQ(downloader_.errorLocation, 1133090500u);
    EXPECT_EQ(downloader_.errorValue, kNetworkCode);
    EXPECT_EQ(sleeps_.waits, (std::vector<uint32_t>{2000, 2000}));
}

// The bar reaches 80 at about 52% of the pattern (67 + 25 * 0.52 = 80), so both cancels fall in
// mid-transfer. The old files must survive and the partial file must go.
TEST_F(NimbraFilter, CancelDuringTheDownload) {
    OldPattern();
    // Cancelled during the first try: the poll between tries ends the step without a log line.
    {
        CancellingDialog dialog;
        dialog.cancelAtPercent = 80;
        // The pointer outlives the dialog, so downloader_ must not run the step again after this
        // block.
        downloader_.dialog = &dialog;
        LogCapture log;
        EXPECT_EQ(downloader_.UpdateNimbraFilter(reader_), LR_CANCELLED);
        EXPECT_EQ(downloader_.errorLocation, 0u);
        EXPECT_FALSE(log.Has("NimbraTryUpdateSmartFilterComponents() canceled by user."));
        EXPECT_TRUE(sleeps_.waits.empty());
    }
    // Cancelled during the third try: the library's own code ends it, with location 945.
    {
        // Two failures bring the step to its last try, after which no poll between tries can
        // notice the cancel first.
        WriteFile(served() / "nimbra/fail-pattern", "2\n");
        Downloader downloader;
        downloader.config.SkyvanePath = downloader_.config.SkyvanePath;
        downloader.config.BackupPath = downloader_.config.BackupPath;
        CancellingDialog dialog;
        dialog.cancelAtPercent = 80;
        downloader.dialog = &dialog;
        LogCapture log;
        EXPECT_EQ(downloader.UpdateNimbraFilter(reader_), LR_CANCELLED);
        EXPECT_TRUE(log.Has("NimbraTryUpdateSmartFilterComponents() canceled by user."));
        // Dividing by 100 drops the percentage kept in the two lowest digits, since the bar's
        // position at the cancel is not fixed.
        EXPECT_EQ(downloader.errorLocation / 100u, 11330945u);
    }
    EXPECT_EQ(ReadFile(patterns() / "nimbra.ptn"), "old pattern");
    EXPECT_FALSE(fs::exists(patterns() / "nimbra.ptn.partial"));
}

// One library is signed but lacks an export, the other is complete but unsigned. Both must be
// refused before any request goes out.
TEST_F(NimbraFilter, LibraryThatCannotBeLoadedIsLocation862) {
    const std::pair<std::string, bool> libraries[] = {
        {std::string(SKV_BINARY_DIR) + "/lib/libfixture_nimbra_without_last.so", true},
        {std::string(SKV_BINARY_DIR) + "/bin/NimbraHdler.dll", false},  // not signed
    };
    for (const auto& [built, sign] : libraries) {
        InstallLibrary(built, sign);
        Downloader downloader;
        downloader.config.SkyvanePath = downloader_.config.SkyvanePath;
        downloader.config.BackupPath = downloader_.config.BackupPath;
        LogCapture log;
        EXPECT_EQ(downloader.UpdateNimbraFilter(reader_), LR_INTERNAL_ERROR) << built;
        EXPECT_EQ(downloader.errorLocation, 1133086200u) << built;
        // The lookup error is expected of the signed library only; 127 is the Windows code for a
        // procedure that was not found.
        if (sign) {
            EXPECT_TRUE(log.Has("NimbraTryUpdateSmartFilterComponents = NULL, Error = 127"));
        }
        EXPECT_EQ(Requests("GET /nimbra/info"), 0u);
    }
}

TEST_F(NimbraFilter, TheLibraryIsDeinitialisedAfterItsUpdateWhateverTheOutcome) {
    InstallLibrary(std::string(SKV_BINARY_DIR) + "/lib/libfixture_nimbra_recorder.so");
    struct Case {
        const char* what;
        const char* script;  // query code, update code, size offered
        const char* lastCall;
        LauncherResult result;
    };
    // 20000008 in the last script is kNetworkCode in hex digits. An offered size of 0 means up to
    // date, so the query is then the last call before the deinitialisation.
    const Case cases[] = {
        {"nothing to update", "0 0 0", "NimbraQueryRemoteServerPtnInfo", LR_SUCCESS},
        {"updated", "0 0 100", "NimbraTryUpdateSmartFilterComponents", LR_SUCCESS},
        {"the update fails", "0 1 100", "NimbraTryUpdateSmartFilterComponents", LR_INTERNAL_ERROR},
        {"the query fails", "20000008 0 100", "NimbraQueryRemoteServerPtnInfo", LR_NETWORK_ERROR},
    };
    const fs::path record = top_.path() / "calls";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(record);
        ::setenv("SKV_NIMBRA_RECORD", record.c_str(), 1);
        ::setenv("SKV_NIMBRA_SCRIPT", c.script, 1);
        Downloader downloader;
        downloader.config.SkyvanePath = downloader_.config.SkyvanePath;
        downloader.config.BackupPath = downloader_.config.BackupPath;
        // The script and record variables are cleared right after this call, before the
        // assertions: a failing ASSERT_GE leaves the test at once and would leave them set.
        const LauncherResult result = downloader.UpdateNimbraFilter(reader_);
        ::unsetenv("SKV_NIMBRA_RECORD");
        ::unsetenv("SKV_NIMBRA_SCRIPT");
        EXPECT_EQ(result, c.result);
        const std::vector<std::string> calls = SplitLines(ReadFile(record));
        // Initialise, query and deinitialise are the shortest valid record. The check also keeps
        // the index calls.size() - 2 in range.
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "NimbraHandlerInitialize"), 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "NimbraHandlerDeinitialize"), 1);
        EXPECT_EQ(calls.back(), "NimbraHandlerDeinitialize") << "after the update's last call";
        EXPECT_EQ(calls[calls.size() - 2], c.lastCall);
    }
}

// Init() runs here without the downloader around it, so the test loads the library before it and
// deinitialises it afterwards.
TEST_F(NimbraFilter, InitFillsTheRecordsAndRefusesOverlongInput) {
    NimbraUpdater updater;
    ASSERT_TRUE(updater.binding.LoadAPI(mainFolder().u16string()));
    LogCapture log;
    ASSERT_TRUE(updater.Init(u"/p", u"/t", u"/c", u"https://filter.example/nimbra/", 1, u"proxy.example",
                             3128, "11111111-2222-3333-4444-555555555555"));
    EXPECT_EQ(updater.initialized, 1u);
    EXPECT_TRUE(log.Has("Proxy for Nimbra proxy.example:3128"));
    nimbra::ServerRecord seen{};
    // Read back from the library, which shows that Init() handed the server and proxy over and did
    // not just fill its own record.
    ASSERT_EQ(updater.binding.pNimbraGetServerConfig(&seen), 0u);
    EXPECT_EQ(seen.proxyEnabled, 1);
    EXPECT_EQ(std::u16string(seen.proxyHost), u"proxy.example");
    EXPECT_EQ(seen.proxyPort, 3128u);
    EXPECT_EQ(std::u16string(seen.server), u"https://filter.example/nimbra/");
    EXPECT_EQ(updater.initRecord.size, 1588u);
    EXPECT_EQ(updater.initRecord.queryTimeout, 6000u);
    EXPECT_EQ(updater.initRecord.value5 + updater.initRecord.value10 + updater.initRecord.value1, 16u);
    EXPECT_EQ(NimbraUpdater::UserAgent("11111111-2222-3333-4444-555555555555"),
              "Skyvane Launcher;1.62;1133;;11111111-2222-3333-4444-555555555555");
    (void)updater.binding.pNimbraHandlerDeinitialize();

    NimbraUpdater tooLong;
    ASSERT_TRUE(tooLong.binding.LoadAPI(mainFolder().u16string()));
    // 260 characters are one too many for a 260-unit field such as patternFolder, which also needs
    // room for the terminator.
    EXPECT_FALSE(tooLong.Init(std::u16string(260, u'p'), u"/t", u"/c", u"https://x/", 0, u"", 0, "g"));
    EXPECT_EQ(tooLong.initialized, 0u) << "refused before the library is initialised";
}

TEST(NimbraProgress, MapsOntoStage67) {
    CancellingDialog dialog;
    Downloader downloader;
    downloader.dialog = &dialog;
    EXPECT_EQ(OnNimbraProgress(0, 10, &downloader), 0);
    EXPECT_TRUE(dialog.posted.empty()) << "total 0 reports nothing";
    // 67 + 25 * 50 / 200 = 73.25, posted as 73. The total of 0 above has to be caught before this
    // division.
    EXPECT_EQ(OnNimbraProgress(200, 50, &downloader), 0);
    EXPECT_EQ(dialog.posted, (std::vector<uint32_t>{73}));
    dialog.cancel = true;
    // -1 asks the library to stop the transfer; 0 lets it go on.
    EXPECT_EQ(OnNimbraProgress(200, 60, &downloader), -1);
}

}  // namespace
