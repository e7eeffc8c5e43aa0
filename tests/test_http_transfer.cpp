// The launcher's transfers against real servers on 127.0.0.1, through a signed copy of the
// system's libcurl deployed as "libcurl.dll".
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "Downloader/Downloader.h"
#include "common/XmlParser.h"
#include "platform/Library.h"
#include "platform/Text.h"
#include "support/LocalServers.h"
#include "support/ProcessRunner.h"
#include "support/ScopedCurrentDirectory.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

// fs::copy_file follows a symbolic link, so copying from this name yields a regular file holding
// the library itself, which can then be signed without touching the system's own copy.
const char kSystemLibcurl[] = "/usr/lib/x86_64-linux-gnu/libcurl.so.4";
const char kVersionBody[] = "<package version=\"1.0.0\"/>\n";

// The system's libcurl signed by the maker, made once per process.
const fs::path& SignedLibcurl() {
    // Declared before path, because the initializer below writes into this folder. Both are
    // function-local statics: the first call copies and signs, and later calls return the same
    // path at no cost.
    static TempDir folder;
    static const fs::path path = [] {
        fs::path signedCopy = folder.path() / "libcurl.dll";
        fs::copy_file(kSystemLibcurl, signedCopy);
        TestPki::Sign(signedCopy.string(), TestPki::Get().Maker());
        return signedCopy;
    }();
    return path;
}

// The progress dialog as the transfer sees it: posted percentages are kept, the cancel flag is set
// by the test.
class RecordingDialog : public IProgressDialog {
public:
    // The percentage travels in wParam. Messages other than WM_DL_PROGRESS are dropped, so
    // percentages stays empty exactly when no progress was posted.
    void PostToWindow(uint32_t message, uintptr_t wParam, intptr_t) override {
        if (message == WM_DL_PROGRESS) percentages.push_back(static_cast<uint32_t>(wParam));
    }
    CLockEvent& DialogLock() override { return lock; }
    bool CancelFlag() const override { return cancel; }

    std::vector<uint32_t> percentages;
    CLockEvent lock;
    bool cancel = false;
};

// Sets or clears environment variables for the fixture's life.
class ScopedEnvironment {
public:
    // Changes one variable, or removes it when value is null. The value from before the first
    // change is what gets saved: the fixture clears https_proxy, a test may then point it at a
    // proxy, and the destructor still restores what the process started with.
    void Set(const char* name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // nullopt records that the variable did not exist, which differs from existing with an
            // empty value. The text is copied because the pointer from getenv may not survive the
            // setenv or unsetenv that follows.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Puts back the saved variables, removing those that did not exist, so that later tests in the
    // same process see the environment unchanged.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Routes of the product server stand-in in the test process.
void ProductRoutes(httplib::SSLServer& server) {
    server.Get("/ver.xml", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kVersionBody, "text/xml");
    });
    server.Get("/moved.xml", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/ver.xml", 302);
        // Only received header lines count: this body must not pass the network test.
        res.set_content("moved, not 200 OK\n", "text/plain");
    });
    server.Get("/big.bin", [](const httplib::Request&, httplib::Response& res) {
        // 4 << 20 is 4194304 bytes. The body is set whole, so the reply announces its length,
        // which the progress and bound tests depend on.
        res.set_content(std::string(4 << 20, 'p'), "application/octet-stream");
    });
    server.Get("/chunked.bin", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [](size_t offset, httplib::DataSink& sink) {
                                             // offset counts the bytes already sent. Blocks of
                                             // 65536 go out at offsets 0 to 983040, sixteen in
                                             // all, and at 1048576 the body ends. Being chunked,
                                             // the reply announces no length.
                                             if (offset >= (1 << 20)) {
                                                 sink.done();
                                                 return true;
                                             }
                                             std::string block(64 << 10, 'c');
                                             return sink.write(block.data(), block.size());
                                         });
    });
    // Everything else: a 404 page.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><body>404 Not Found</body></html>\n", "text/html");
    });
}

// Gives each test its own deployment folder as the current directory, a proxy-free environment,
// and records of log lines and waits. A test calls Deploy() before it builds a Downloader, unless
// it supplies the library itself or needs none.
class HttpTransferTest : public testing::Test {
protected:
    HttpTransferTest() : cwd_(deployment_.path()) {
        env_.Set("no_proxy", nullptr);
        env_.Set("NO_PROXY", nullptr);
        // HTTP_PROXY in capitals is not listed because libcurl ignores that spelling.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env_.Set(name, nullptr);
    }

    // Puts the library and the CA bundle where the launcher looks for them. Either flag can be
    // turned off to test a damaged deployment. Call it once per test: fs::copy_file throws when
    // the target already exists.
    void Deploy(bool signedLibrary = true, bool caBundle = true) {
        if (signedLibrary)
            fs::copy_file(SignedLibcurl(), At("libcurl.dll"));
        else
            fs::copy_file(kSystemLibcurl, At("libcurl.dll"));
        if (caBundle) fs::copy_file(TlsServerIdentity::Get().caPath, At("curl-ca-bundle.crt"));
    }

    // The downloader the run would build, its test address set as the configuration would set it.
    std::unique_ptr<Downloader> MakeDownloader(const std::string& serverUrl, const std::string& versionFile) {
        auto downloader = std::make_unique<Downloader>();
        downloader->config.SkyvaneServerURL = platform::Utf8ToUtf16(serverUrl);
        downloader->config.PackageVersionFile = platform::Utf8ToUtf16(versionFile);
        return downloader;
    }

    // Runs one transfer into the deployment folder and returns the CURLcode as a number, 0 for
    // success. The proxy string is looked up and set before each transfer, even when it is empty,
    // so a proxy from an earlier call does not linger.
    uint32_t Download(Downloader& downloader, const std::string& url, const std::string& name,
                      const TransferBound& bound = {}) {
        std::u16string wideUrl = platform::Utf8ToUtf16(url);
        downloader.http.SetProxy(GetProxyStringForUrl(wideUrl));
        return downloader.http.DownloadToFile(wideUrl, platform::Utf8ToUtf16(At(name).string()), bound);
    }

    // Builds the warning the network test logs before a retry. attempt is the try about to start,
    // so three tries give the numbers 2 and 3. The ending is the same for both, giving "2th" and
    // "3th", and must match the log literally.
    static std::string RetryLine(int code, const std::string& url, int attempt) {
        return "Unable to access internet(CURLcode=" + std::to_string(code) + ",URL=" + url +
               "); Retry for the " + std::to_string(attempt) + "th time";
    }
    size_t RetryLines() const {
        size_t count = 0;
        // rfind with position 0 matches at the start of the message alone, so a line that merely
        // quotes this text further on is not counted.
        for (const std::string& line : log_.Lines())
            if (LogCapture::Message(line).rfind("Unable to access internet(", 0) == 0) ++count;
        return count;
    }

    // Returns bare names in a set, which makes comparisons independent of the order in which the
    // directory is read.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(deployment_.path()))
            names.insert(entry.path().filename());
        return names;
    }

    fs::path At(const std::string& name) const { return deployment_.path() / name; }

    // Members are built in this order and destroyed in reverse. deployment_ must precede cwd_,
    // whose constructor takes its path, and therefore also outlives it.
    TrustedSystemRoot system_;
    TempDir deployment_;
    ScopedCurrentDirectory cwd_;
    ScopedEnvironment env_;
    LogCapture log_;
    SleepRecorder sleeps_;
};

// ---- The network test ----

TEST_F(HttpTransferTest, NetworkTestPassesOnlyOnA200OkStatusLine) {
    Deploy();
    LocalHttpsServer server(ProductRoutes);
    struct Case {
        const char* file;
        uint32_t result;
        size_t requests;
    };
    // A redirect is a successful transfer that is not followed, so the test fails three times.
    for (const Case& c : {Case{"ver.xml", 1, 1}, Case{"moved.xml", 0, 3}}) {
        SCOPED_TRACE(c.file);
        // The server's counter keeps running over both cases, so the requests of one case are the
        // difference from this value.
        int before = server.requests();
        sleeps_.waits.clear();
        auto downloader = MakeDownloader(server.Url("/"), c.file);
        EXPECT_EQ(downloader->TestConnection(), c.result);
        EXPECT_EQ(static_cast<size_t>(server.requests() - before), c.requests);
        // Waits fall between attempts and not after the last: three attempts give two waits of
        // 5000, and a first success gives none.
        EXPECT_EQ(sleeps_.waits, (c.result ? std::vector<uint32_t>{} : std::vector<uint32_t>{5000, 5000}));
        // The plain download returns 0 for both files. It shows that the redirect fails the
        // network test because of its status line and not because the transfer itself went wrong.
        EXPECT_EQ(Download(*downloader, server.Url(std::string("/") + c.file), "got"), 0u);
        EXPECT_EQ(ReadFile(At("got")), c.result ? kVersionBody : "moved, not 200 OK\n");
    }
    // The code in the warning is 0 because libcurl reported success for the 302 reply. ver.xml
    // passed at once and logged nothing, so the two lines of moved.xml are the whole count.
    EXPECT_TRUE(log_.Has(RetryLine(0, server.Url("/moved.xml"), 2)));
    EXPECT_TRUE(log_.Has(RetryLine(0, server.Url("/moved.xml"), 3)));
    EXPECT_EQ(RetryLines(), 2u);
}

TEST_F(HttpTransferTest, ThreeFailedAttemptsWarnTwiceAndWaitTenSeconds) {
    Deploy();
    int port = FreePort();  // nothing listens there
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/ver.xml";
    // The server URL ends in a slash and the file name is appended to it, which gives the address
    // in url that the warnings must show.
    auto downloader = MakeDownloader("https://127.0.0.1:" + std::to_string(port) + "/", "ver.xml");
    EXPECT_EQ(downloader->TestConnection(), 0u);
    EXPECT_EQ(sleeps_.waits, (std::vector<uint32_t>{5000, 5000}));
    // With no listener the connection is refused, so this time the warning carries libcurl's own
    // error code.
    EXPECT_TRUE(log_.Has(RetryLine(CURLE_COULDNT_CONNECT, url, 2)));
    EXPECT_TRUE(log_.Has(RetryLine(CURLE_COULDNT_CONNECT, url, 3)));
    EXPECT_EQ(RetryLines(), 2u);
}

TEST_F(HttpTransferTest, CancellationBetweenAttemptsEndsTheTestAtOnce) {
    Deploy();
    LocalHttpsServer server(ProductRoutes);
    RecordingDialog dialog;
    // The flag is set before the test starts, yet one request still goes out: cancellation is
    // acted on after a failed attempt, not before the first. moved.xml is used because its attempt
    // always fails.
    dialog.cancel = true;
    auto downloader = MakeDownloader(server.Url("/"), "moved.xml");
    downloader->dialog = &dialog;
    // Cancellation has its own result, distinct from the 0 of a failed test and the 1 of a passed
    // one. It comes before the warning and the wait, as the checks below show.
    EXPECT_EQ(downloader->TestConnection(), LR_CANCELLED);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(sleeps_.waits.empty());
    EXPECT_EQ(RetryLines(), 0u);
}

TEST_F(HttpTransferTest, MissingCaBundleFailsEveryHttpsTransfer) {
    Deploy(true, false);
    LocalHttpsServer server(ProductRoutes);
    auto downloader = MakeDownloader(server.Url("/"), "ver.xml");
    // Before the network test names the bundle, and after.
    EXPECT_NE(Download(*downloader, server.Url("/ver.xml"), "before"), 0u);
    EXPECT_EQ(downloader->TestConnection(), 0u);
    EXPECT_NE(Download(*downloader, server.Url("/ver.xml"), "after"), 0u);
    // Certificate verification fails during the TLS handshake, before any HTTP request is sent, so
    // the server's handler counts nothing.
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(ReadFile(At("after")), "");
    // Both lines come from the network test. The two direct downloads fail without retrying and
    // without this warning.
    EXPECT_EQ(RetryLines(), 2u);
}

TEST_F(HttpTransferTest, UnsignedLibraryIsNeverLoaded) {
    Deploy(false);
    LocalHttpsServer server(ProductRoutes);
    auto downloader = MakeDownloader(server.Url("/"), "ver.xml");
    EXPECT_FALSE(downloader->http.IsUsable());
    // The plain http address shows that the refusal has nothing to do with TLS: without a usable
    // library the download gives up before looking at the address.
    for (const std::string& url : {server.Url("/ver.xml"), std::string("http://127.0.0.1:1/ver.xml")})
        EXPECT_EQ(Download(*downloader, url, "got"), static_cast<uint32_t>(CURLE_FAILED_INIT)) << url;
    // The failure comes before the target is opened, so not even an empty file is left.
    EXPECT_FALSE(fs::exists(At("got")));
    EXPECT_EQ(downloader->TestConnection(), 0u);
    // The network test does not take a shortcut when the library is unusable: it still makes three
    // attempts with both waits.
    EXPECT_EQ(sleeps_.waits, (std::vector<uint32_t>{5000, 5000}));
    EXPECT_TRUE(log_.Has(RetryLine(CURLE_FAILED_INIT, server.Url("/ver.xml"), 3)));
    EXPECT_EQ(server.requests(), 0);
    // A line from the loading step would mean that the file was handed to the loader, so its
    // absence shows that the signature check comes first.
    for (const std::string& line : log_.Lines())
        EXPECT_EQ(line.find("DLLlibcurl::Load() LoadLibrary("), std::string::npos) << line;
}

// ---- The handle's options ----

TEST_F(HttpTransferTest, SetsExactlyItsOwnOptions) {
    // A replacement library that writes down the calls it receives, so the test can compare them
    // with an exact list.
    const fs::path recorder = fs::path(SKV_BINARY_DIR) / "lib/libfixture_curl_recorder.so";
    fs::copy_file(recorder, At("libcurl.dll"));
    // The recorder has to be signed like the real library, or the downloader would refuse to load
    // it and nothing would be recorded.
    ASSERT_TRUE(TestPki::Sign(At("libcurl.dll").string(), TestPki::Get().Maker()));
    fs::copy_file(TlsServerIdentity::Get().caPath, At("curl-ca-bundle.crt"));
    LocalHttpsServer server(ProductRoutes);

    auto downloader = MakeDownloader(server.Url("/"), "ver.xml");
    ASSERT_TRUE(downloader->http.IsUsable());
    EXPECT_EQ(downloader->TestConnection(), 1u);
    EXPECT_EQ(Download(*downloader, server.Url("/ver.xml"), "ver.xml"), 0u);
    // Called after the download so that its two options form a separate group at the end of the
    // recording.
    downloader->http.InstallPackageProgress(downloader.get());

    // Writes a call the way the recorder does. An empty value leaves out the space as well, so an
    // option set to an empty string is written below as set(...) + " ", while a bare set(...) is
    // an option recorded without its value.
    auto set = [](CURLoption option, const std::string& value = "") {
        return "setopt " + std::to_string(option) + (value.empty() ? "" : " " + value);
    };
    const std::string url = server.Url("/ver.xml");
    // The whole sequence is compared, so order and repetition count: an option added, dropped or
    // moved in the downloader must be changed here too. CURLOPT_CAINFO is set by the network test
    // and not put back, which is why other tests run TestConnection() before an https download.
    const std::vector<std::string> expected = {
        // construction
        set(CURLOPT_VERBOSE, "0"),
        set(CURLOPT_DEBUGFUNCTION),
        set(CURLOPT_NOPROGRESS, "0"),
        set(CURLOPT_PROGRESSFUNCTION),  // a quiet one: libcurl's own meter would print on standard error
        "slist_append Pragma: no-cache",
        set(CURLOPT_HTTPHEADER),
        set(CURLOPT_WRITEFUNCTION),
        set(CURLOPT_WRITEDATA),
        set(CURLOPT_LOW_SPEED_LIMIT, "1"),
        set(CURLOPT_LOW_SPEED_TIME, "300"),
        // the network test, restoring all but the CA file
        set(CURLOPT_TIMEOUT, "180"),
        set(CURLOPT_VERBOSE, "1"),
        set(CURLOPT_WRITEFUNCTION),
        set(CURLOPT_DEBUGFUNCTION),
        set(CURLOPT_PROXY) + " ",
        set(CURLOPT_URL, url),
        set(CURLOPT_CAINFO, "curl-ca-bundle.crt"),
        "perform",
        set(CURLOPT_VERBOSE, "0"),
        set(CURLOPT_WRITEFUNCTION),
        set(CURLOPT_DEBUGFUNCTION),
        set(CURLOPT_PROXY) + " ",
        // a download
        set(CURLOPT_PROXY) + " ",
        set(CURLOPT_URL, url),
        set(CURLOPT_TIMEOUT, "0"),
        "perform",
        // the package download's progress
        set(CURLOPT_PROGRESSFUNCTION),
        set(CURLOPT_PROGRESSDATA),
    };
    using Recorded = const std::vector<std::string>* (*)();
    // The symbol is looked up in the module this downloader loaded, so the recording read is the
    // one its calls went into. A missing symbol gives null, which is checked before the call.
    auto recorded =
        reinterpret_cast<Recorded>(platform::GetProcAddress(downloader->http.lib.Module(), "RecordedCalls"));
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(*recorded(), expected);
}

// Two copies of libcurl in one process would mix their code: nothing built may link it.
TEST(HttpTransferBuild, NoProgramLinksTheSystemLibcurl) {
    size_t checked = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(SKV_BINARY_DIR) / "bin")) {
        if (!entry.is_regular_file()) continue;
        ProcessResult dynamic = RunProcess("/usr/bin/readelf", {"-d", entry.path().string()}, SKV_BINARY_DIR);
        // Scripts and static programs have no NEEDED entry and so no dynamic library to check.
        // They are skipped and not counted.
        if (dynamic.output.find("(NEEDED)") == std::string::npos) continue;
        ++checked;
        EXPECT_EQ(dynamic.output.find("libcurl"), std::string::npos) << entry.path();
    }
    // Guards against passing for the wrong reason: with an empty folder, or readelf failing, the
    // loop would find no fault because it checked nothing.
    EXPECT_GT(checked, 3u);
}

// ---- Downloads ----

TEST_F(HttpTransferTest, ErrorPageIsDownloadedAndLeftInTheFile) {
    Deploy();
    LocalHttpsServer server(ProductRoutes);
    auto downloader = MakeDownloader(server.Url("/"), "ver.xml");
    ASSERT_EQ(downloader->TestConnection(), 1u);
    // To libcurl a 404 reply is a completed transfer, since the downloader does not ask for HTTP
    // errors to fail. Success here therefore does not mean that the wanted file arrived.
    EXPECT_EQ(Download(*downloader, server.Url("/no-such-package.exe"), "package.exe"), 0u);
    EXPECT_EQ(ReadFile(At("package.exe")), "<html><body>404 Not Found</body></html>\n");
}

TEST_F(HttpTransferTest, TargetThatCannotBeCreatedFailsWithoutTraffic) {
    Deploy();
    LocalHttpsServer server(ProductRoutes);
    auto downloader = MakeDownloader(server.Url("/"), "ver.xml");
    fs::create_directory(At("folder"));
    // The two ways a target can be impossible: its parent folder is missing, or its name belongs
    // to an existing folder. The target is opened before connecting, so the server sees no
    // request.
    for (const char* target : {"no-such-folder/ver.xml", "folder"})
        EXPECT_EQ(Download(*downloader, server.Url("/ver.xml"), target),
                  static_cast<uint32_t>(CURLE_WRITE_ERROR))
            << target;
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(HttpTransferTest, PackageProgressReportsAndCancels) {
    Deploy();
    LocalHttpsServer server(ProductRoutes);
    auto downloader = MakeDownloader(server.Url("/"), "ver.xml");
    ASSERT_EQ(downloader->TestConnection(), 1u);
    RecordingDialog dialog;
    downloader->dialog = &dialog;
    // Must come after dialog is set here, as the transfers below report to it through the
    // downloader passed as context.
    downloader->http.InstallPackageProgress(downloader.get());

    EXPECT_EQ(Download(*downloader, server.Url("/big.bin"), "big.bin"), 0u);
    EXPECT_EQ(fs::file_size(At("big.bin")), 4u << 20);
    ASSERT_FALSE(dialog.percentages.empty());
    // The download fills the range from 10 to 35 of the dialog's scale, so a finished download
    // ends at 35 and not at 100.
    EXPECT_EQ(dialog.percentages.back(), 35u);
    for (uint32_t percent : dialog.percentages) EXPECT_TRUE(percent >= 10 && percent <= 35) << percent;

    // Without a length nothing is reported, so nothing can cancel the transfer.
    dialog.cancel = true;
    dialog.percentages.clear();
    EXPECT_EQ(Download(*downloader, server.Url("/chunked.bin"), "chunked.bin"), 0u);
    EXPECT_EQ(fs::file_size(At("chunked.bin")), 1u << 20);
    EXPECT_TRUE(dialog.percentages.empty());

    // Here the length is known, so progress is reported, the cancel flag is seen and the transfer
    // is aborted.
    EXPECT_EQ(Download(*downloader, server.Url("/big.bin"), "big.bin"),
              static_cast<uint32_t>(CURLE_ABORTED_BY_CALLBACK));
    // The first download left 4194304 bytes under this name. A smaller size shows that the file
    // was emptied on opening and then only partly filled.
    EXPECT_LT(fs::file_size(At("big.bin")), 4u << 20);
}

// A body may be as long as its bound, not a byte longer: past it the transfer ends, failed, and the
// file keeps the byte that passed, whether the length was announced or not.
TEST_F(HttpTransferTest, BodyPastItsBoundEndsTheTransfer) {
    Deploy();
    LocalHttpsServer server(ProductRoutes);
    auto downloader = MakeDownloader(server.Url("/"), "ver.xml");
    ASSERT_EQ(downloader->TestConnection(), 1u);
    const uint64_t big = 4u << 20, chunked = 1u << 20;
    struct Case {
        const char* path;
        uint64_t bound;
        CURLcode code;
        uint64_t kept;
    };
    // A body that exceeds its bound leaves bound + 1 bytes: 4194303 keeps 4194304, and 1000 keeps
    // 1001. A bound of 0 is a real limit that keeps one byte, not a way to switch the check off.
    const Case cases[] = {
        {"/big.bin", big, CURLE_OK, big},
        {"/big.bin", big - 1, CURLE_FILESIZE_EXCEEDED, big},
        {"/big.bin", 0, CURLE_FILESIZE_EXCEEDED, 1},
        {"/chunked.bin", chunked, CURLE_OK, chunked},
        {"/chunked.bin", 1000, CURLE_FILESIZE_EXCEEDED, 1001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " bound " + std::to_string(c.bound));
        EXPECT_EQ(Download(*downloader, server.Url(c.path), "out.bin", {c.bound, 0}),
                  static_cast<uint32_t>(c.code));
        EXPECT_EQ(fs::file_size(At("out.bin")), c.kept);
    }
    // The bound was the last download's only.
    EXPECT_EQ(Download(*downloader, server.Url("/big.bin"), "out.bin"), 0u);
    EXPECT_EQ(fs::file_size(At("out.bin")), big);
}

// ---- Bad servers ----

TEST_F(HttpTransferTest, BadServerIsAFailedTransferThatKeepsWhatArrived) {
    Deploy();
    // reply is a std::string because the garbage holds a zero byte, which would end a C string
    // early. It is built with an explicit length for the same reason.
    struct Case {
        const char* name;
        std::string reply;
        CURLcode code;
        const char* received;
    };
    // Each row pairs a broken reply with libcurl's code and the bytes that still reach the file:
    // 10 of the 100 announced bytes, or the one whole chunk of 5 before "zz", which is not a chunk
    // size.
    const Case cases[] = {
        {"drops the connection", "", CURLE_GOT_NOTHING, ""},
        {"sends less than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
         CURLE_PARTIAL_FILE, "0123456789"},
        {"sends garbage", std::string("\x16\x03\x01garbage\r\n\x00\xff\r\n\r\n", 17),
         CURLE_UNSUPPORTED_PROTOCOL, ""},
        {"sends a broken chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\nzz\r\n",
         CURLE_RECV_ERROR, "abcde"},
    };
    // A working server is needed first, so that the downloader passes its network test and has an
    // intact file on disk before the bad replies begin.
    LocalHttpsServer good(ProductRoutes);
    auto downloader = MakeDownloader(good.Url("/"), "ver.xml");
    ASSERT_EQ(downloader->TestConnection(), 1u);
    ASSERT_EQ(Download(*downloader, good.Url("/ver.xml"), "good.xml"), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer bad(c.reply);
        EXPECT_EQ(Download(*downloader, bad.Url("/package.exe"), "package.exe"),
                  static_cast<uint32_t>(c.code));
        // All cases write to the same name. The garbage case follows one that left ten bytes and
        // must find the file empty, so old content does not survive a failed transfer.
        EXPECT_EQ(ReadFile(At("package.exe")), c.received);

        auto tester = MakeDownloader(bad.Url("/"), "ver.xml");
        EXPECT_EQ(tester->TestConnection(), 0u);
        EXPECT_TRUE(log_.Has(RetryLine(c.code, bad.Url("/ver.xml"), 3)));
    }
    EXPECT_EQ(ReadFile(At("good.xml")), kVersionBody);
    // No temporary file is left beside the target, and the incomplete package.exe is not deleted:
    // removing it is up to the caller.
    EXPECT_EQ(Files(),
              (std::set<std::string>{"curl-ca-bundle.crt", "good.xml", "libcurl.dll", "package.exe"}));
}

// ---- Proxies ----

TEST_F(HttpTransferTest, ProxyFromTheRepositoryCarriesTheTransfers) {
    Deploy();
    TinyProxy proxy;
    ASSERT_TRUE(proxy.ready());
    LocalHttpsServer server(ProductRoutes);
    // The list names a proxy for http alone, yet it is expected to serve the https address too. An
    // entry for https would take precedence, as the cases of the next test show.
    std::string repository = "<repos><ProxyServerList>http=127.0.0.1:" + std::to_string(proxy.port()) +
                             "</ProxyServerList><ProxyBypassList></ProxyBypassList></repos>";
    // kv.repos is stored scrambled, so the text is changed in place before it is written.
    ScrambleBytes(repository.data(), repository.size());
    WriteFile(At("kv.repos"), repository);

    EXPECT_EQ(GetProxyStringForUrl(platform::Utf8ToUtf16(server.Url("/ver.xml"))),
              u"127.0.0.1:" + platform::Utf8ToUtf16(std::to_string(proxy.port())));
    auto downloader = MakeDownloader(server.Url("/"), "ver.xml");
    EXPECT_EQ(downloader->TestConnection(), 1u);
    // An https transfer asks a proxy for a tunnel with CONNECT. Seeing that request proves the
    // traffic did not go straight to the server, which would also have succeeded.
    EXPECT_TRUE(proxy.SawRequest("CONNECT 127.0.0.1:" + std::to_string(server.port())));
    EXPECT_EQ(Download(*downloader, server.Url("/ver.xml"), "ver.xml"), 0u);
    EXPECT_EQ(ReadFile(At("ver.xml")), kVersionBody);
}

TEST_F(HttpTransferTest, ProxyStringIsHostAndPortOrNothing) {
    struct Case {
        const char* servers;
        const char* bypass;
        std::u16string proxy;
    };
    // The address asked for is https. Its own entry wins over the http one, a socks entry is used
    // when it is the only one, and the scheme is stripped. A bypass pattern that matches the host
    // gives an empty string, the same as having no proxy.
    const Case cases[] = {
        {"http=p1:8080;https=p2:8443", "", u"p2:8443"},
        {"socks=s:1080", "", u"s:1080"},
        // No port: libcurl's default proxy port rather than port 0.
        {"http://p3", "", u"p3"},
        {"p4:3128", "*127.0.0.1*", u""},
        {"", "", u""},
    };
    for (const Case& c : cases) {
        std::string repository = std::string("<repos><ProxyServerList>") + c.servers +
                                 "</ProxyServerList><ProxyBypassList>" + c.bypass +
                                 "</ProxyBypassList></repos>";
        ScrambleBytes(repository.data(), repository.size());
        // The file is replaced for each case and the new answer is expected at once, so the lookup
        // must not keep an earlier result.
        WriteFile(At("kv.repos"), repository);
        EXPECT_EQ(GetProxyStringForUrl(u"https://127.0.0.1:8443/skyvane/ver.xml"), c.proxy) << c.servers;
    }
}

TEST_F(HttpTransferTest, EmptyProxyStringOverridesProxyVariables) {
    Deploy();
    TinyProxy proxy;
    ASSERT_TRUE(proxy.ready());
    LocalHttpsServer server(ProductRoutes);
    auto downloader = MakeDownloader(server.Url("/"), "ver.xml");
    // Done while the variables are still cleared, so that the network test cannot add a request to
    // the proxy's record.
    ASSERT_EQ(downloader->TestConnection(), 1u);

    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    env_.Set("https_proxy", proxyUrl.c_str());
    env_.Set("HTTPS_PROXY", proxyUrl.c_str());
    const std::u16string url = platform::Utf8ToUtf16(server.Url("/ver.xml"));
    // libcurl takes an empty proxy string as an explicit order to connect directly, whereas an
    // unset option lets it consult the environment. This is why the empty string is passed on and
    // not skipped.
    downloader->http.SetProxy(u"");
    EXPECT_EQ(downloader->http.DownloadToFile(url, platform::Utf8ToUtf16(At("ver.xml").string())), 0u);
    EXPECT_EQ(ReadFile(At("ver.xml")), kVersionBody);
    EXPECT_FALSE(proxy.SawAnyRequest());

    // A handle never given a proxy string follows the variables.
    auto fresh = MakeDownloader(server.Url("/"), "ver.xml");
    // The result is ignored: this downloader ran no network test, so it has no CA bundle and its
    // TLS handshake may fail. The CONNECT request comes before that handshake and is all that
    // matters here.
    fresh->http.DownloadToFile(url, platform::Utf8ToUtf16(At("fresh.xml").string()));
    EXPECT_TRUE(proxy.SawRequest("CONNECT 127.0.0.1:" + std::to_string(server.port())));
}

}  // namespace
