/*
 * Exercises the launcher's run from its small parts up to whole runs: choosing the mode from the
 * command line, turning stages into percentages, packing an error location, and then
 * Downloader::Run in a throwaway installation. FakeDialog takes the place of the window, so a test
 * can read the percentages posted by CallbackSink and answer with a cancellation through the
 * shared flag and its lock. The RunFlow fixture has the installation written before a test calls
 * Run, and the tests judge a run by its result, its log, the registry and the recorded error
 * location. The last tests call Friendly against a fake driver behind a local socket.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "Downloader/DownUI.h"
#include "Downloader/Downloader.h"
#include "Quenta.client.common/DLStringReader.h"
#include "common/GetGUIDInternal.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "support/LocalServers.h"
#include "support/ProcessRunner.h"
#include "support/TestDeployment.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

using skvtest::LogCapture;

namespace {

// The dialog as the run sees it: posted messages are recorded, the cancel flag is set on demand.
class FakeDialog : public IProgressDialog {
public:
    // Besides recording the message, this can play a user who cancels at an exact moment: when the
    // posted percentage equals cancelAtPercent, the flag is set before the call returns, so the
    // sender finds it when it looks next.
    void PostToWindow(uint32_t message, uintptr_t wParam, intptr_t) override {
        std::lock_guard<std::mutex> guard(postedMutex);
        posted.emplace_back(message, wParam);
        ++postCount;
        if (cancelAtPercent >= 0 && wParam == static_cast<uintptr_t>(cancelAtPercent)) {
            CLockEvent::Guard lock(dialogLock);
            cancel = true;
        }
    }
    CLockEvent& DialogLock() override { return dialogLock; }
    // Takes no lock itself. The reader is expected to hold DialogLock() around the call, which is
    // what the cancel test further down depends on.
    bool CancelFlag() const override { return cancel; }

    std::mutex postedMutex;
    std::vector<std::pair<uint32_t, uintptr_t>> posted;
    // Atomic so that a test can wait for a post from another thread without taking postedMutex.
    std::atomic<int> postCount{0};
    CLockEvent dialogLock;
    bool cancel = false;
    // -1 means that no percentage cancels; the sign is tested first, because the cast would
    // otherwise turn it into a huge unsigned number.
    int cancelAtPercent = -1;
};

// Builds the name under which a run takes its single-instance lock, from the machine's GUID and a
// fixed ending, so that tests can hold or probe the same mutex.
std::string InstanceMutexName() {
    char guid[MACHINE_GUID_BUFFER];
    GetMachineGUID(guid);
    return std::string(guid) + "_skvlauncher";
}

TEST(ModeChoice, SilentUpdateAnywhereCaseSensitive) {
    // The word counts wherever it stands, even inside another one as in xSilentUpdatey. There is
    // no splitting into arguments, but case and spelling must match exactly.
    const std::pair<std::u16string, bool> cases[] = {
        {u"SilentUpdate", true},     {u"/SilentUpdate", true},
        {u"-SilentUpdate", true},    {u"xSilentUpdatey", true},
        {u"a b SilentUpdate", true}, {u"silentupdate", false},
        {u"Silent Update", false},   {u"", false},
    };
    for (const auto& [line, silent] : cases)
        EXPECT_EQ(IsSilentCommandLine(line), silent) << platform::Utf16ToUtf8(line);
}

TEST(CallbackSink, MapsStagesToPercentages) {
    struct Case {
        uint32_t stage;
        double fraction;
        uint32_t percent;
        const char* warning;
    };
    // A stage is its own starting percentage, and some stages have a span that the fraction fills:
    // 10 + 0.5 * 25 = 22.5 is cut to 22, and 50 + 0.999 * 15 gives 64. Stage 8 has no span, so 0.7
    // changes nothing. A fraction above 1 is warned about and counts as 1, giving 35. Negative
    // ones count backwards without a warning, 10 - 0.2 * 25 = 5, and stop at 0. NaN and unknown
    // stages give 0.
    const Case cases[] = {
        {5, 0, 5, nullptr},
        {8, 0.7, 8, nullptr},
        {10, 0, 10, nullptr},
        {10, 0.5, 22, nullptr},
        {10, 1.5, 35, "CallbackSink():unexpected local-progress 1.500000"},
        {38, 0, 38, nullptr},
        {45, 0, 45, nullptr},
        {48, 0, 48, nullptr},
        {50, 0.999, 64, nullptr},
        {65, 0, 65, nullptr},
        {67, 0.999, 91, nullptr},
        {92, 0, 92, nullptr},
        {95, 0, 95, nullptr},
        {100, 0, 100, nullptr},
        {10, -0.2, 5, nullptr},
        {10, -0.4, 0, nullptr},
        {50, std::nan(""), 0, nullptr},
        {0, 0, 0, "CallbackSink():unexpected stage=0"},
        {7, 0, 0, "CallbackSink():unexpected stage=7"},
    };
    for (const auto& c : cases) {
        Downloader downloader;  // before the capture: it logs its transfer library's load
        LogCapture log;
        FakeDialog dialog;
        downloader.dialog = &dialog;
        EXPECT_EQ(CallbackSink(c.stage, c.fraction, &downloader), 0u);
        // Each call posts exactly one message, even for an unknown stage, which is posted as 0.
        ASSERT_EQ(dialog.posted.size(), 1u);
        EXPECT_EQ(dialog.posted[0].first, WM_DL_PROGRESS);
        EXPECT_EQ(dialog.posted[0].second, c.percent) << "stage " << c.stage << " fraction " << c.fraction;
        EXPECT_EQ(downloader.maxPercent, c.percent);
        EXPECT_EQ(log.Lines().size(), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_TRUE(log.Has(c.warning));
        }
    }
}

TEST(CallbackSink, WithoutADialogNeverCancelsButStillWarns) {
    Downloader downloader;
    LogCapture log;
    EXPECT_EQ(CallbackSink(10, 2.0, &downloader), 0u);
    EXPECT_EQ(CallbackSink(0, 0, &downloader), 0u);
    // Stage 10 would have raised the maximum to 35 here, so the percentage is recorded only when
    // there is a dialog to show it.
    EXPECT_EQ(downloader.maxPercent, 0u);
    EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(CallbackSink, MaxPercentOnlyGrows) {
    Downloader downloader;
    FakeDialog dialog;
    downloader.dialog = &dialog;
    CallbackSink(50, 0.5, &downloader);
    CallbackSink(0, 0, &downloader);
    CallbackSink(8, 0, &downloader);
    // 50 + 0.5 * 15 = 57.5 is cut to 57. The later reports of 0 and 8 must not lower it, since the
    // error location is built from this maximum.
    EXPECT_EQ(downloader.maxPercent, 57u);
}

TEST(CallbackSink, ReadsTheCancelFlagUnderTheDialogsLock) {
    Downloader downloader;
    FakeDialog dialog;
    downloader.dialog = &dialog;
    std::atomic<uint32_t> answer{0};
    // Declared outside the block because it has to be joined after the guard is gone: the worker
    // waits for the lock, so joining it while the lock is held would hang.
    std::thread worker;
    {
        // The user-interface thread holds the lock while its cancel question is open.
        CLockEvent::Guard question(dialog.DialogLock());
        // The worker posts its percentage first and then waits for the lock. Once the post is
        // counted, the flag is set while the lock is still held. Had CallbackSink read the flag
        // without the lock, it could have returned 0 before the answer came.
        worker = std::thread([&] { answer = CallbackSink(48, 0, &downloader); });
        while (dialog.postCount.load() == 0) std::this_thread::yield();
        dialog.cancel = true;  // the user answered Yes
    }
    worker.join();
    EXPECT_EQ(answer.load(), LR_CANCELLED);
    EXPECT_EQ(downloader.cancelled, 1u);
}

TEST(ErrorLocation, RecordsTheFirstFailureOnly) {
    struct Case {
        uint32_t maxPercent, location, value, expected;
    };
    // The number is 1133000000 + location * 100 + percent, so location 1072 at 95 percent gives
    // 1133107295. The percentage has two digits of room, and 100 wraps to 00: 1068 gives
    // 1133106800. Location 21035 is cut to 1035.
    const Case cases[] = {
        {95, 1072, 0, 1133107295u},
        {100, 1068, 5, 1133106800u},
        {0, 340, 2, 1133034000u},
        {37, 21035, 9, 1133103537u},  // the location is reduced modulo 10000
    };
    for (const auto& c : cases) {
        Downloader downloader;
        downloader.maxPercent = c.maxPercent;
        downloader.SetErrorLocation(c.location, c.value);
        EXPECT_EQ(downloader.errorLocation, c.expected);
        EXPECT_EQ(downloader.errorValue, c.value);
        // Another percentage, location and value follow, so a second recording would change both
        // fields. In the first case the recorded value is 0, so that field cannot be what tells
        // whether a failure was already noted.
        downloader.maxPercent = 12;
        downloader.SetErrorLocation(1068, 77);
        EXPECT_EQ(downloader.errorLocation, c.expected);
        EXPECT_EQ(downloader.errorValue, c.value);
    }
}

TEST(StageText, OnlyTheTableSPercentagesHaveText) {
    using namespace Quenta::client;
    const std::pair<uint32_t, uint32_t> withText[] = {
        {0, L10N_STAGE_STARTUP},       {5, L10N_STAGE_CHECK_NETWORK},   {8, L10N_STAGE_CHECK_PKG},
        {10, L10N_STAGE_DOWNLOAD_PKG}, {38, L10N_STAGE_APPLY_NEW_PKG},  {48, L10N_STAGE_CHECK_TDW},
        {50, L10N_STAGE_DOWNLOAD_TDW}, {95, L10N_STAGE_CHECK_INTEGRITY}};
    for (const auto& [percent, key] : withText) {
        const std::u16string* text = GetStageText(percent);
        // Stopping here on null matters, because the next line dereferences the pointer.
        ASSERT_NE(text, nullptr) << percent;
        EXPECT_EQ(*text, *DLStringReader::GetInstance().GetString(key));
    }
    EXPECT_EQ(*GetStageText(5), u"Checking network connection...");
    // Several of these, such as 45, 65 and 100, are percentages that CallbackSink does report. A
    // caller therefore has to expect null in an ordinary run.
    for (uint32_t percent : {1u, 11u, 45u, 65u, 67u, 92u, 100u}) EXPECT_EQ(GetStageText(percent), nullptr);
}

class RunFlow : public testing::Test {
protected:
    // The body runs after all members exist, so the deployment is ready to be written to. Every
    // test below starts from a complete installation.
    RunFlow() { deployment.WriteInstallation(); }

    // Members are built in this order and destroyed in reverse, so the trusted root is there
    // before the log and the deployment, and outlives them both.
    skvtest::TrustedSystemRoot root;
    LogCapture log{0x20000FFF | LOG_CAT_LAUNCHER};
    skvtest::TestDeployment deployment;
    skvtest::SleepRecorder sleeps;  // the network test's waits between attempts

    std::u16string RegistryVid() {
        std::u16string vid;
        return platform::RegGetString(SKYVANE_REGISTRY_KEY, u"VID", vid) ? vid : u"<none>";
    }
};

TEST_F(RunFlow, WindowModeWithoutADialogIsAnInvalidParameter) {
    Downloader downloader;
    // Constructing a Downloader already logs, so the count is taken after it and compared, not
    // expected to be zero.
    size_t constructionLines = log.Lines().size();
    EXPECT_EQ(downloader.Run(nullptr, false), RUN_INVALID_PARAMETER);
    EXPECT_EQ(log.Lines().size(), constructionLines) << "neither Friendly nor the lock was reached";
}

TEST_F(RunFlow, SilentRunWithoutNetworkEndsWithNetworkError) {
    Downloader downloader;
    // The missing network does not stop the run at once: the log also shows the integrity check
    // and the launch. The result still reports the network, while errorLocation stays 0, so this
    // outcome is not recorded as a failure with a place.
    EXPECT_EQ(downloader.Run(nullptr, true), LR_NETWORK_ERROR);
    EXPECT_TRUE(log.Has("Friendly(): no friend."));
    EXPECT_TRUE(log.Has("Friendly() CreateFile(\\\\.\\ZVACTMON) Error=2"));
    EXPECT_TRUE(log.Has("No internet connection:"));
    EXPECT_TRUE(log.Has("Confirm program integrity before launch..."));
    EXPECT_TRUE(log.Has("Launching Skyvane ..."));
    EXPECT_EQ(RegistryVid(), u"test-vendor");
    EXPECT_EQ(downloader.errorLocation, 0u);
}

TEST_F(RunFlow, WindowRunWithoutNetworkStartsTheInstalledScannerAndReportsItsStages) {
    // The scanner is put in place first and then signed, because the signature has to belong to
    // the file that the run will find.
    const auto scanner = deployment.folder() / "Skyvane/skyvane.bin";
    std::filesystem::copy_file(skvtest::BuiltProgram("skv-scanner"), scanner);
    ASSERT_TRUE(skvtest::TestPki::Sign(scanner.string(), skvtest::TestPki::Get().Maker()));
    Downloader downloader;
    FakeDialog dialog;
    EXPECT_EQ(downloader.Run(&dialog, false), LR_SUCCESS);
    std::vector<uintptr_t> percents;
    for (const auto& [message, percent] : dialog.posted) percents.push_back(percent);
    // The network test polls with stage 0 between its attempts.
    EXPECT_EQ(percents, (std::vector<uintptr_t>{5, 0, 0, 95, 100}));
    int status = 0;
    // Collects the scanner's exit status, which also leaves no finished child behind for later
    // tests that wait for their own.
    ASSERT_GT(waitpid(-1, &status, 0), 0) << "the scanner was started as a child";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(std::filesystem::exists(deployment.folder() / "Skyvane/skyvane.origin"));
}

TEST_F(RunFlow, CancellationSeenAtAStageReportEndsTheRun) {
    for (int stage : {5, 95}) {
        Downloader downloader;
        FakeDialog dialog;
        // One early and one late stage are tried. The percentage must be the last one posted, so
        // the run ends at that report and does not go on to another.
        dialog.cancelAtPercent = stage;
        EXPECT_EQ(downloader.Run(&dialog, false), LR_CANCELLED) << stage;
        EXPECT_EQ(dialog.posted.back().second, static_cast<uintptr_t>(stage));
    }
    // The log belongs to the fixture and gathers both runs, hence 2.
    EXPECT_EQ(log.Count("Canceled by user."), 2u);
    EXPECT_EQ(log.Count("Launching Skyvane ..."), 0u);
}

TEST_F(RunFlow, LockHeldByAnotherProcessLeavesTheRunAndVidAlone) {
    // Two pipes keep the processes in step: on ready the child tells that it holds the lock, and
    // on done the parent tells it to leave. Without the first, Run could start before the lock is
    // taken.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::NamedMutex holder;
        char byte = holder.Create(InstanceMutexName()) && holder.TryAcquire() ? 1 : 0;
        (void)!write(ready[1], &byte, 1);
        (void)!read(done[0], &byte, 1);
        // Leaves without running destructors or the test framework's exit code, so the mutex is
        // not released in an orderly way but goes with the process.
        _exit(0);
    }
    char held = 0;
    // Blocks until the child has tried. The byte is 1 only if it both created and acquired the
    // mutex.
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 1);

    Downloader downloader;
    EXPECT_EQ(downloader.Run(nullptr, true), LR_ALREADY_RUNNING);
    EXPECT_TRUE(log.Has("An instance is already running."));
    // The run must take the lock before it touches the registry, otherwise a second instance would
    // have written VID here.
    EXPECT_EQ(RegistryVid(), u"<none>");

    (void)!write(done[1], "x", 1);
    int status = 0;
    // The child must be gone before the next run starts, since it keeps the lock for as long as it
    // lives.
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);

    Downloader again;
    EXPECT_EQ(again.Run(nullptr, true), LR_NETWORK_ERROR) << "the lock dies with its holder";
}

TEST_F(RunFlow, LockIsReleasedWhenTheRunEnds) {
    Downloader first;
    // The Downloader stays alive during the probe, so the lock has to be given back by Run itself
    // and not by the destructor.
    first.Run(nullptr, true);
    platform::NamedMutex probe;
    ASSERT_TRUE(probe.Create(InstanceMutexName()));
    EXPECT_TRUE(probe.TryAcquire());
}

TEST_F(RunFlow, RegistryVidFollowsMigrateVid) {
    struct Case {
        const char16_t* existing;  // null: no value
        platform::RegType type;
        const char16_t* migrate;
        const char16_t* expected;
    };
    // An existing VID survives only if it is not empty and migrateVID is exactly "true"; the
    // spelling "True" counts as no, and so does an empty setting. All three string types are read
    // alike. In the other cases the configured VID is written.
    const Case cases[] = {
        {nullptr, platform::RegType::Sz, u"true", u"configured"},
        {u"", platform::RegType::Sz, u"true", u"configured"},
        {u"kept", platform::RegType::Sz, u"true", u"kept"},
        {u"kept", platform::RegType::ExpandSz, u"true", u"kept"},
        {u"kept", platform::RegType::MultiSz, u"true", u"kept"},
        {u"old", platform::RegType::Sz, u"True", u"configured"},
        {u"old", platform::RegType::Sz, u"", u"configured"},
    };
    // Writes the settings afresh and makes a whole silent run. Its result is ignored, because what
    // matters is the VID it leaves in the registry.
    auto runWith = [&](const std::u16string& migrate) {
        std::string settings = skvtest::TestDeployment::kDefaultSettings;
        settings += "<VID>configured</VID><migrateVID>" + platform::Utf16ToUtf8(migrate) + "</migrateVID>";
        deployment.WriteConfig(settings);
        Downloader downloader;
        downloader.Run(nullptr, true);
    };
    for (const auto& c : cases) {
        // Clears what the run before wrote, so that a case with null really starts without a
        // value.
        platform::RegDeleteValue(SKYVANE_REGISTRY_KEY, u"VID");
        if (c.existing) {
            ASSERT_TRUE(platform::RegSetValue(SKYVANE_REGISTRY_KEY, u"VID",
                                              platform::RegValueFromString(c.existing, c.type)));
        }
        runWith(c.migrate);
        EXPECT_EQ(RegistryVid(), c.expected) << platform::Utf16ToUtf8(c.migrate);
    }
    // A value of another type reads as empty, so it is replaced.
    platform::RegSetValue(SKYVANE_REGISTRY_KEY, u"VID", platform::RegValueFromDword(5));
    runWith(u"true");
    EXPECT_EQ(RegistryVid(), u"configured");
}

// A run that passes the network test against a real HTTPS server, finds its installation up to date
// and then cannot read the scanner's "config.xml".
TEST_F(RunFlow, ConnectedRunWithoutAReadableScannerConfigEndsWithLocation1035) {
    // Handed to the server's route by reference, so it is declared first and outlives the server
    // that reads it.
    const std::string version =
        "<skyvane><packageVersion>1.0.0</packageVersion><packageFilePath>SkyvanePackage.exe</packageFilePath>"
        "<packageLanguage>en</packageLanguage><packageSize>64</packageSize><programChannel>demo</"
        "programChannel>"
        "</skyvane>\n";
    skvtest::LocalHttpsServer server([&](httplib::SSLServer& routes) {
        routes.Get("/skyvane/skyvane.ini.xml", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(version, "text/xml");
        });
    });
    // The run loads its transfer library from the installation folder, so the system's libcurl is
    // copied there under the expected name and signed by the trusted maker.
    std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libcurl.so.4", deployment.folder() / "libcurl.dll");
    ASSERT_TRUE(skvtest::TestPki::Sign((deployment.folder() / "libcurl.dll").string(),
                                       skvtest::TestPki::Get().Maker()));
    // Lets the transfer library verify the local server's certificate; without this authority the
    // HTTPS connection would be refused.
    std::filesystem::copy_file(skvtest::TlsServerIdentity::Get().caPath,
                               deployment.folder() / "curl-ca-bundle.crt");
    deployment.WriteConfig(std::string(skvtest::TestDeployment::kDefaultSettings) + "<SkyvaneServerURL>" +
                           server.Url("/skyvane/") + "</SkyvaneServerURL>");
    // A folder where the file should be: it cannot be opened for reading (5).
    std::filesystem::remove(deployment.folder() / "Skyvane/config.xml");
    // The existing file has to be removed first, because a folder cannot be created where a file
    // of the same name stands.
    std::filesystem::create_directories(deployment.folder() / "Skyvane/config.xml");

    Downloader downloader;
    FakeDialog dialog;
    EXPECT_EQ(downloader.Run(&dialog, false), LR_INTERNAL_ERROR);
    EXPECT_TRUE(log.Has("Test connection successful."));
    EXPECT_TRUE(log.Has("Fail reading Quenta config 5"));
    EXPECT_EQ(downloader.errorValue, 5u);
    // By the formula above, 1133000000 + 1035 * 100 + 8.
    EXPECT_EQ(downloader.errorLocation, 1133103508u) << "location 1035, at 8 percent";
    EXPECT_EQ(log.Count("Launching Skyvane ..."), 0u);
}

// A behaviour-monitor driver in user space, listening where the device lives.
class FakeMonitor {
public:
    // How the driver answers: the whole buffer with its status, only the status (4 of 24 bytes),
    // or nothing before it closes the connection.
    enum class Reply { Whole, StatusOnly, Nothing };
    // Everything up to listen happens before the thread starts, so a client can connect as soon as
    // the constructor returns, even if Serve has not reached accept yet.
    FakeMonitor(const std::filesystem::path& root, uint32_t status, Reply reply = Reply::Whole)
        : status_(status), reply_(reply) {
        std::filesystem::create_directories(root / "dev");
        std::string path = (root / "dev/ZVACTMON").string();
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts out zeroed and one byte is kept back, so the path stays terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeMonitor() {
        // Waits until Serve has answered one client. A monitor that nobody connects to would hang
        // here, so each one needs a call of Friendly during its life.
        thread_.join();
        close(listener_);
    }
    // Filled in by Serve before it replies, so a caller that has received its answer can read them
    // without waiting for the thread to end.
    uint32_t code = 0, command = 0, pid = 0;

private:
    void Serve() {
        int connection = accept(listener_, nullptr, nullptr);
        // A request is a 4-byte control code followed by a 24-byte buffer. Within the message the
        // buffer's status lies at 4, the command at 8 and the address of the process id at 20.
        uint8_t message[28];
        size_t got = 0;
        // A stream socket may deliver the request in pieces, so reading goes on until all 28 bytes
        // are there or the connection ends.
        while (got < sizeof message) {
            ssize_t n = recv(connection, message + got, sizeof message - got, 0);
            if (n <= 0) break;
            got += n;
        }
        std::memcpy(&code, message, 4);
        std::memcpy(&command, message + 8, 4);
        uint64_t address;
        // Copied out because offset 20 is not aligned for an 8-byte number.
        std::memcpy(&address, message + 20, 8);
        pid = *reinterpret_cast<const uint32_t*>(address);  // same process: the caller's variable
        // The status overwrites the first four bytes of the caller's buffer. The reply starts
        // there, without the control code, so a whole one is 24 bytes and its remaining 20 go back
        // as they came.
        std::memcpy(message + 4, &status_, 4);
        if (reply_ != Reply::Nothing) send(connection, message + 4, reply_ == Reply::Whole ? 24 : 4, 0);
        close(connection);
    }
    uint32_t status_;
    Reply reply_;
    int listener_;
    std::thread thread_;
};

TEST_F(RunFlow, FriendlyRegistersWithTheBehaviourMonitor) {
    // Friendly keeps its device open for the process's life, so one driver serves this whole test.
    FakeMonitor monitor(root.root(), 0);
    EXPECT_EQ(Friendly(platform::GetCurrentProcessId()), 1u);
    EXPECT_EQ(monitor.code, 0x9100444Fu);
    EXPECT_EQ(monitor.command, 0x12210001u);
    EXPECT_EQ(monitor.pid, platform::GetCurrentProcessId());
    // A successful registration is silent; the failing cases in the next test each log a line.
    EXPECT_EQ(log.Text(), "");
}

// Only a whole answer with status 0 is an acceptance: the request's own status starts at 0, so an
// answer cut short must not pass for one. Friendly keeps its device for the process's life, so
// every case runs in a fresh process of its own, which reports its log on standard error.
TEST_F(RunFlow, FriendlyCountsOnlyAWholeAnswerWithStatusZero) {
    // In this style the child process starts the test program again from the beginning, so
    // Friendly has no device open from an earlier case, and no thread is lost in a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Reply = FakeMonitor::Reply;
    struct Case {
        const char* name;
        uint32_t status;
        Reply reply;
        int result;
        const char* line;
    };
    // The result of Friendly becomes the exit code, and the pattern is matched against the log on
    // standard error, where ^$ demands that it is empty. A refusal logs error 0, since the
    // exchange itself worked. A short or missing answer logs 109, a broken pipe, even though the
    // status sent in the short one was 0.
    const Case cases[] = {
        {"accepted", 0, Reply::Whole, 1, "^$"},
        {"refused", 5, Reply::Whole, 0, "Friendly\\(\\) ASYN_DeviceIoControl\\(\\) Error=0\\["},
        {"answer cut short", 0, Reply::StatusOnly, 0,
         "Friendly\\(\\) ASYN_DeviceIoControl\\(\\) Error=109\\["},
        {"connection dropped", 0, Reply::Nothing, 0,
         "Friendly\\(\\) ASYN_DeviceIoControl\\(\\) Error=109\\["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The inner block ends before the log is printed, so the monitor's thread is joined while
        // the child process is still alive.
        EXPECT_EXIT(
            {
                uint32_t result;
                {
                    FakeMonitor monitor(root.root(), c.status, c.reply);
                    result = Friendly(platform::GetCurrentProcessId());
                }
                std::fputs(log.Text().c_str(), stderr);
                std::fflush(stderr);
                std::_Exit(static_cast<int>(result));
            },
            testing::ExitedWithCode(c.result), c.line);
    }
}

}  // namespace
