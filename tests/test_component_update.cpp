// The component step and its manager against the real update-library stand-in and the product
// server's component-update service (a scripted library only for answers the stand-in never gives).
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>

#include "Downloader/Downloader.h"
#include "TidewellLoader/TidewellLoader.h"
#include "platform/Text.h"
#include "support/ComponentWorld.h"
#include "support/LocalServers.h"
#include "support/ProcessRunner.h"
#include "support/ScopedCurrentDirectory.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

constexpr uint32_t kQuarraEngine = 0x20000100;
constexpr uint32_t kQuarraPattern = 4;

// Posted percentages are kept; the cancel flag rises once a percentage above `cancelAbove` is posted.
class RecordingDialog : public IProgressDialog {
public:
    // Only WM_DL_PROGRESS is recorded. The comparison is strict, so the default limit of 100 does
    // not cancel at 100, while a limit of 50 makes a posted 57 raise the flag.
    void PostToWindow(uint32_t message, uintptr_t wParam, intptr_t) override {
        if (message != WM_DL_PROGRESS) return;
        percentages.push_back(static_cast<uint32_t>(wParam));
        if (static_cast<uint32_t>(wParam) > cancelAbove) cancel = true;
    }
    CLockEvent& DialogLock() override { return lock; }
    bool CancelFlag() const override { return cancel; }

    std::vector<uint32_t> percentages;
    CLockEvent lock;
    bool cancel = false;
    uint32_t cancelAbove = 100;
};

// Base of the step tests. A test usually puts installed components on disk, publishes newer ones,
// starts the service, builds a downloader, names its components with Add and calls Step once; it
// then judges the run by the files, the captured log, the recorded waits and networkFailed.
class ComponentStep : public ::testing::Test {
protected:
    ComponentStep() : cwd_(world_.top()) {}
    // Runs after the test body, when the test's own downloader has already been destroyed, so a
    // count above 0 means a reference that was not given back.
    void TearDown() override {
        EXPECT_EQ(TidewellReferenceCount(), 0) << "the manager keeps no reference after it ends";
    }

    // A run's downloader whose configuration points into the world.
    std::unique_ptr<Downloader> MakeDownloader(const std::string& serverUrl) {
        auto downloader = std::make_unique<Downloader>();
        downloader->config.TDWLibraryPath = platform::Utf8ToUtf16(world_.library().string());
        downloader->config.BackupPath = platform::Utf8ToUtf16(world_.base().string());
        downloader->config.ModulePath = platform::Utf8ToUtf16(world_.modules().string());
        downloader->config.TDWServerURL = platform::Utf8ToUtf16(serverUrl);
        // The callback gets the raw address of the downloader. It stays valid when the unique_ptr
        // is returned, because only the pointer moves, not the object.
        downloader->manager.SetProgressCallback(&OnTDWProgress, downloader.get());
        return downloader;
    }
    // A failed ASSERT in a helper leaves only the helper: the test is marked as failed but goes on
    // to its Step call.
    void Add(Downloader& downloader, const char16_t* name, uint32_t required, uint32_t doUpdate) {
        ASSERT_NE(downloader.manager.CreateUpdater(name, required, doUpdate), nullptr);
    }
    LauncherResult Step(Downloader& downloader, uint32_t& networkFailed) {
        return downloader.UpdateComponents(platform::Utf8ToUtf16(world_.patterns().string()), networkFailed);
    }
    // Replaces the library with the scripted one, answering ZvuUpdateEx with these codes.
    void ScriptLibrary(const std::string& answers) {
        // Overwriting is needed because the world already holds the regular library under this
        // name. Call it before the step runs, so that the scripted copy is the one that gets
        // loaded.
        fs::copy_file(std::string(SKV_BINARY_DIR) + "/lib/libfixture_tidewell_scripted.so",
                      world_.library() / "RuRoruve64.dll", fs::copy_options::overwrite_existing);
        // One code is enough for a whole run of tries; a list separated by blanks gives the tries
        // different codes in turn.
        WriteFile(world_.library() / "answers", answers);
    }

    // Order matters: cwd_ is built from world_.top(), so world_ has to come first, and being
    // destroyed last it outlives cwd_, which points into its folder.
    ComponentWorld world_;
    ScopedCurrentDirectory cwd_;
    LogCapture log_;
    SleepRecorder sleeps_;
};

TEST_F(ComponentStep, ACheckAnsweringNothingToUpdateGoesOnWithoutRetry) {
    ASSERT_TRUE(world_.InstallEngines());
    world_.WritePattern("qrvpat.1795", 1795);
    std::string url = world_.StartService();
    ASSERT_FALSE(url.empty());
    auto downloader = MakeDownloader(url);
    Add(*downloader, u"QuarraPattern", 1, 1);
    uint32_t networkFailed = 0;
    EXPECT_EQ(Step(*downloader, networkFailed), LR_SUCCESS);
    EXPECT_EQ(networkFailed, 0u);
    EXPECT_EQ(log_.Count("TDWUpdateManager::GetVersionServer()"), 1u);
    EXPECT_EQ(sleeps_.waits.size(), 0u);
    EXPECT_TRUE(log_.Has("All TDW items are up-to-date."));
    // One component, logged once with act(2) and once with act(80). The action is printed in hex,
    // so 80 is 0x80; origin and result agree because no newer version was found.
    EXPECT_EQ(log_.Count("Component[0] klass(3)type(00000004)act(2) origin(1795.0000)result(1795.0000)."),
              1u);
    EXPECT_EQ(log_.Count("Component[0] klass(3)type(00000004)act(80) origin(1795.0000)result(1795.0000)."),
              1u)
        << "after an up-to-date answer the component lines are logged again";
    EXPECT_TRUE(log_.Has("Tidewell"));
}

TEST_F(ComponentStep, NewerComponentsAreInstalledAndOldPatternCopiesPurged) {
    ASSERT_TRUE(world_.InstallEngines("6.0.1195"));
    world_.WritePattern("qrvpat.1795", 1795);
    world_.WritePattern("zvwlchk.ptn", 45);
    fs::path newEngine = world_.top() / "new" / "Quarra64.dll";
    ASSERT_TRUE(CopyEngineWithVersion(BuiltProgram("Quarra64.dll"), newEngine, kQuarraMarker, "6.1.1203"));
    // Signed after the version is written and before ReadFile below, so that the published bytes
    // are the signed ones and carry the new version.
    ASSERT_TRUE(TestPki::Sign(newEngine.string(), TestPki::Get().Maker()));
    world_.Publish(kQuarraEngine, "6.1.1203", {{"Quarra64.dll", ReadFile(newEngine)}});
    world_.Publish(kQuarraPattern, "1796", {{"qrvpat.1796", PatternBytes(1796)}});
    world_.Publish(0x40800000, "46", {{"zvwlchk.ptn", PatternBytes(46)}});
    std::string url = world_.StartService();
    ASSERT_FALSE(url.empty());
    auto downloader = MakeDownloader(url);
    Add(*downloader, u"QuarraEngine", 1, 1);
    Add(*downloader, u"QuarraPattern", 1, 1);
    Add(*downloader, u"WhitelistPattern", 1, 0);
    uint32_t networkFailed = 0;
    EXPECT_EQ(Step(*downloader, networkFailed), LR_SUCCESS);

    // Actions by class and flag: engine 0, pattern 0x80, no update flag keeps 2 and is only queried.
    const TDWComponentRecord* records = downloader->manager.records.get();
    // Records stand in the order of the Add calls, so index 0 is the engine, 1 the pattern and 2
    // the whitelist.
    EXPECT_EQ(records[0].action, 0u);
    EXPECT_EQ(records[1].action, 0x80u);
    EXPECT_EQ(records[2].action, 2u);
    EXPECT_TRUE(log_.Has("TDWUpdateManager::Update() update succeed:"));
    // The log shows only the first two parts of an engine version, with four digits each: 6.0.1195
    // is printed as 0006.0000 and 6.1.1203 as 0006.0001. The build number does not appear.
    EXPECT_TRUE(log_.Has("Component[0] klass(2)type(20000100)act(0) origin(0006.0000)result(0006.0001)."));
    EXPECT_TRUE(log_.Has("Component[1] klass(3)type(00000004)act(80) origin(1795.0000)result(1796.0000)."));
    EXPECT_TRUE(log_.Has("Component[2] klass(3)type(40800000)act(2) origin(0045.0000)result(0046.0000)."));
    EXPECT_EQ(ReadFile(world_.modules() / "Quarra64.dll"), ReadFile(newEngine));
    EXPECT_FALSE(fs::exists(world_.patterns() / "qrvpat.1795")) << "the purge keeps only the newest copy";
    EXPECT_EQ(ReadFile(world_.patterns() / "qrvpat.1796"), PatternBytes(1796));
    EXPECT_EQ(ReadFile(world_.patterns() / "zvwlchk.ptn"), PatternBytes(45)) << "queried only, not installed";
    EXPECT_TRUE(log_.Has("Only 1 copy of qrvpat. pattern kept"));
    EXPECT_TRUE(log_.Has("TDW Zvu_START_GET_FILE"));
    EXPECT_TRUE(log_.Has("TDW Zvu_START_UPDATE"));
    EXPECT_TRUE(log_.Has("TDW Zvu_END_UPDATE"));
    EXPECT_TRUE(downloader->manager.CheckRequiredComponents());
}

TEST_F(ComponentStep, ThePurgeTouchesOnlyComponentsConfiguredToUpdate) {
    for (uint32_t doUpdate : {1u, 0u}) {
        SCOPED_TRACE(doUpdate ? "the pattern is updated" : "the pattern is only queried");
        // The first round installs an engine and purges a pattern; emptying both folders gives the
        // second round the same start, so that only doUpdate differs.
        for (const fs::path& folder : {world_.patterns(), world_.base()}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        ASSERT_TRUE(world_.InstallEngines("6.0.1195"));
        world_.WritePattern("qrvpat.1790", 1790);
        // Two copies of the same pattern with no newer one published: whatever disappears is the
        // work of the purge, not of an installation.
        world_.WritePattern("qrvpat.1795", 1795);
        // A newer engine makes the update run, and the purge after it.
        fs::path newEngine = world_.top() / "new" / "Quarra64.dll";
        ASSERT_TRUE(
            CopyEngineWithVersion(BuiltProgram("Quarra64.dll"), newEngine, kQuarraMarker, "6.1.1203"));
        ASSERT_TRUE(TestPki::Sign(newEngine.string(), TestPki::Get().Maker()));
        world_.Publish(kQuarraEngine, "6.1.1203", {{"Quarra64.dll", ReadFile(newEngine)}});
        std::string url = world_.StartService();
        ASSERT_FALSE(url.empty());
        auto downloader = MakeDownloader(url);
        Add(*downloader, u"QuarraEngine", 1, 1);
        Add(*downloader, u"QuarraPattern", 1, doUpdate);
        uint32_t networkFailed = 0;
        EXPECT_EQ(Step(*downloader, networkFailed), LR_SUCCESS);
        EXPECT_EQ(ReadFile(world_.modules() / "Quarra64.dll"), ReadFile(newEngine)) << "the update ran";
        EXPECT_EQ(fs::exists(world_.patterns() / "qrvpat.1790"), doUpdate == 0);
        EXPECT_TRUE(fs::exists(world_.patterns() / "qrvpat.1795"));
    }
}

struct RetryCase {
    const char* what;
    const char* answers;  // null: the real stand-in against a port nothing listens on
    LauncherResult result;
    uint32_t networkFailed;
};

// GoogleTest finds this by its name and prints the label in place of the raw bytes of the struct.
void PrintTo(const RetryCase& c, std::ostream* out) {
    *out << c.what;
}

class ServerCheckRetries : public ComponentStep, public ::testing::WithParamInterface<RetryCase> {};

// The number of tries is the same for all rows; the last code alone picks the result. Eleven 28s
// followed by 7 give LR_INTERNAL_ERROR with the flag at 0, while eleven 7s followed by 26 give
// LR_SUCCESS with the flag at 1: a network failure lets the launcher go on.
TEST_P(ServerCheckRetries, TwelveTriesElevenWarningsAndWaitsAndTheLastCodeDecides) {
    const RetryCase& c = GetParam();
    if (c.answers) ScriptLibrary(c.answers);
    auto downloader = MakeDownloader("https://127.0.0.1:" + std::to_string(FreePort()) + "/tdw/");
    Add(*downloader, u"SKVCleanPattern", 0, 1);
    uint32_t networkFailed = 0;
    EXPECT_EQ(Step(*downloader, networkFailed), c.result) << c.what;
    EXPECT_EQ(networkFailed, c.networkFailed) << c.what;
    EXPECT_EQ(log_.Count("TDWUpdateManager::GetVersionServer()"), 12u);
    // Messages carry the number of the try they announce, so twelve tries give eleven of them,
    // from 2 to 12.
    for (int n = 2; n <= 12; ++n)
        EXPECT_EQ(log_.Count("TDW query version failed; Retry for the " + std::to_string(n) + "th time"), 1u)
            << n;
    // Eleven waits of 6000 between twelve tries, none after the last. The recorder takes them, so
    // the test does not spend that time.
    EXPECT_EQ(sleeps_.waits, std::vector<uint32_t>(11, 6000));
    EXPECT_TRUE(log_.Has("Error querying components version(s)."));
    EXPECT_FALSE(log_.Has("TDWUpdateManager::Update() update succeed:")) << "no update after a failed check";
}

INSTANTIATE_TEST_SUITE_P(
    Tidewell, ServerCheckRetries,
    ::testing::Values(RetryCase{"service unreachable", nullptr, LR_SUCCESS, 1},
                      RetryCase{"a check answering 0", "0", LR_INTERNAL_ERROR, 0},
                      RetryCase{"eleven network failures, then 7", "28 28 28 28 28 28 28 28 28 28 28 7",
                                LR_INTERNAL_ERROR, 0},
                      RetryCase{"eleven failures, then 26", "7 7 7 7 7 7 7 7 7 7 7 26", LR_SUCCESS, 1},
                      RetryCase{"the loader failing", "53", LR_INTERNAL_ERROR, 0}));

TEST_F(ComponentStep, AnUpdateFailingWithANetworkCodeSetsTheFlagAndPurgesNothing) {
    ASSERT_TRUE(world_.InstallEngines());
    world_.WritePattern("qrvpat.1790", 1790);
    world_.WritePattern("qrvpat.1795", 1795);
    // The manifest answers the check, then the service fails while the update asks again.
    int manifests = 0;
    LocalHttpsServer service([&](httplib::SSLServer& server) {
        server.Get("/tdw/00000004/manifest", [&](const httplib::Request&, httplib::Response& res) {
            // The first request announces 1796, newer than the installed 1795, so an update
            // starts. It asks for the manifest again and gets 503, which is why the file itself
            // needs no route.
            if (manifests++ == 0) {
                res.set_content(
                    "skv-tdw-manifest 1\nversion 1796\nfile " + Sha256Hex("x") + " 1 qrvpat.1796\n",
                    "text/plain");
            } else {
                res.status = 503;
            }
        });
    });
    auto downloader = MakeDownloader(service.Url("/tdw/"));
    Add(*downloader, u"QuarraPattern", 1, 1);
    uint32_t networkFailed = 0;
    // The update's code 26 is a network failure: the step still succeeds and only the flag tells
    // of it.
    EXPECT_EQ(Step(*downloader, networkFailed), LR_SUCCESS);
    EXPECT_EQ(networkFailed, 1u);
    EXPECT_TRUE(
        log_.Has("TDWUpdateManager::Update() failed(26): The update service reported a server error"));
    EXPECT_TRUE(fs::exists(world_.patterns() / "qrvpat.1790")) << "no purge after a failed update";
    EXPECT_FALSE(fs::exists(world_.patterns() / "qrvpat.1796"));
}

TEST_F(ComponentStep, ACancelFromTheProgressCallbackStopsTheLibraryAndInstallsNothing) {
    ASSERT_TRUE(world_.InstallEngines());
    world_.WritePattern("qrvpat.1795", 1795);
    // The 4 << 20 bytes of padding (4194304) make the file large, so that the download has
    // progress to report and can be cut off before it is complete.
    world_.Publish(kQuarraPattern, "1796", {{"qrvpat.1796", PatternBytes(1796, std::string(4 << 20, 'p'))}});
    std::string url = world_.StartService();
    ASSERT_FALSE(url.empty());
    auto downloader = MakeDownloader(url);
    RecordingDialog dialog;
    dialog.cancelAbove = 50;  // the first download report cancels
    downloader->dialog = &dialog;
    Add(*downloader, u"QuarraPattern", 1, 1);
    uint32_t networkFailed = 0;
    EXPECT_EQ(Step(*downloader, networkFailed), LR_CANCELLED);
    EXPECT_TRUE(log_.Has("TDW canceled by user."));
    EXPECT_TRUE(log_.Has("Canceled by user."));
    EXPECT_FALSE(log_.Has("TDW Zvu_START_UPDATE"));
    EXPECT_FALSE(fs::exists(world_.patterns() / "qrvpat.1796"));
    size_t files = 0;
    for (auto& entry : fs::directory_iterator(world_.patterns())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u) << "no temporary file is left in the pattern folder";
    EXPECT_TRUE(fs::exists(world_.patterns() / "qrvpat.1795"));
}

TEST_F(ComponentStep, WithoutTheLibraryTheStepGoesOnAndTheIntegrityCheckDecides) {
    // Removed before the step, so loading fails. The step reports success all the same, and with
    // initialized still 0 it does not ask for a version.
    fs::remove(world_.library() / "RuRoruve64.dll");
    auto downloader = MakeDownloader("https://127.0.0.1:1/tdw/");
    Add(*downloader, u"QuarraPattern", 1, 1);
    uint32_t networkFailed = 0;
    EXPECT_EQ(Step(*downloader, networkFailed), LR_SUCCESS);
    EXPECT_TRUE(log_.Has("Fail Loading TDW library"));
    EXPECT_TRUE(log_.Has("Failed TDWUpdateManager::InitializeUpdaters()"));
    EXPECT_EQ(downloader->manager.initialized, 0u);
    EXPECT_FALSE(log_.Has("TDWUpdateManager::GetVersionServer()"));
}

TEST_F(ComponentStep, AnEmptyBackupPathPutsTheLibraryFoldersInTheCurrentFolder) {
    auto downloader = MakeDownloader("https://127.0.0.1:1/tdw/");
    // With no backup path the folder names are relative, and the fixture has made world_.top() the
    // current folder; that is where they must appear.
    downloader->config.BackupPath.clear();
    ASSERT_TRUE(downloader->manager.InitializeUpdaters(downloader->config.TDWLibraryPath, u"",
                                                       downloader->config.ModulePath, u"pattern",
                                                       u"https://x/", 0, u"", 0, u"", u""));
    EXPECT_TRUE(fs::is_directory(world_.top() / "TDWCache"));
    EXPECT_TRUE(fs::is_directory(world_.top() / "TDWStrg"));
}

TEST(TDWProgress, DownloadProgressMapsOntoTheStageAndAnUnknownTotalReportsNothing) {
    LogCapture log;
    Downloader downloader;
    RecordingDialog dialog;
    downloader.dialog = &dialog;
    // The return value 1 means go on. The total of 0 is kept from this start event, so the
    // download event after it has nothing to measure against and posts no percentage.
    EXPECT_EQ(OnTDWProgress(ZVU_EVENT_START_GET_FILE, 0, &downloader), 1);
    EXPECT_EQ(OnTDWProgress(ZVU_EVENT_GET_FILE, 10, &downloader), 1);
    EXPECT_TRUE(dialog.percentages.empty()) << "total 0: nothing reported";
    EXPECT_EQ(OnTDWProgress(ZVU_EVENT_START_GET_FILE, 6000, &downloader), 1);
    EXPECT_EQ(OnTDWProgress(ZVU_EVENT_GET_FILE, 3000, &downloader), 1);
    // 3000 of 6000 is half of the file, yet 57 is posted: the share is placed on the download's
    // stage of the bar and is not the plain 50.
    EXPECT_EQ(dialog.percentages, std::vector<uint32_t>{57});
    EXPECT_EQ(OnTDWProgress(9, 0, &downloader), 1) << "other events are ignored";
    dialog.cancel = true;
    EXPECT_EQ(OnTDWProgress(ZVU_EVENT_GET_FILE, 6000, &downloader), 0);
    // One for each start event so far: it is logged even when the total is unknown.
    EXPECT_EQ(log.Count("TDW Zvu_START_GET_FILE"), 2u);
    // The total is kept as an unsigned 32-bit number: 2^32 + 100 counts as 100.
    dialog.cancel = false;
    dialog.percentages.clear();
    EXPECT_EQ(OnTDWProgress(ZVU_EVENT_START_GET_FILE, (int64_t{1} << 32) + 100, &downloader), 1);
    EXPECT_EQ(OnTDWProgress(ZVU_EVENT_GET_FILE, 50, &downloader), 1);
    // 50 of 100 is half again, hence 57; counted against the full 64-bit total, 50 bytes would be
    // almost nothing.
    EXPECT_EQ(dialog.percentages, std::vector<uint32_t>{57});
}

}  // namespace
