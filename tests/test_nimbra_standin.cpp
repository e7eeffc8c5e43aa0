// The filter-library stand-in against a hostile filter service: whatever the answers, the installed
// pattern stays whole, no version is recorded that was not installed, and every request ends.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/DLLNimbraHdler.h"
#include "support/LocalServers.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace skvtest;

// Drives the filter library directly through its exported functions, against an HTTPS server
// inside the test that gives whatever answers a case describes. The fixture signs and loads the
// library, initialises it with a short time-out and installs an old pattern with version 3. A
// parameterised test then queries and, if the query succeeds, updates, and checks that the old
// files are untouched and alone in their folder. Two further tests cover an answer that must
// install and versions that must be refused without a request.
constexpr nimbra::Result kFailed = 0x20000001;
// Ten times the 20 ms pause of a trickled body, so a limit on the wait for the next byte would
// never end such a transfer; only a limit on the whole request does.
constexpr uint32_t kTimeoutMs = 200;

// A body without end, or one byte at a time within the read time-out (the pause paces the server).
enum class Body { kEndless, kTrickled };

// The provider is called again and again until it reports the end or a write fails. Neither kind
// reports an end, so the client has to break off. The lambda holds body by value because it runs
// after this function has returned.
void ServeBody(httplib::Response& res, Body body) {
    res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
        if (body == Body::kEndless) {
            static const std::string block(64 * 1024, 'g');
            return sink.write(block.data(), block.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sink.write("t", 1);
    });
}

// Widens byte by byte, which suits ASCII paths and addresses only. The length must stay strictly
// below capacity to leave room for the terminator. A failed assertion returns from here without
// ending the caller.
void CopyText(char16_t* to, size_t capacity, const std::string& text) {
    std::u16string wide(text.begin(), text.end());
    ASSERT_LT(wide.size(), capacity);
    std::copy(wide.begin(), wide.end(), to);
    to[wide.size()] = u'\0';
}

struct Answer {
    std::string text;            // served whole unless body is set
    std::optional<Body> body{};  // a hostile body instead
    bool chunked = false;        // text without a length
    int status = 200;
};

struct HostileCase {
    const char* what;
    Answer info;
    Answer pattern;
    nimbra::Result query;   // the info query's result
    // Cases whose query fails put 0 here, and it is not compared.
    nimbra::Result update;  // the update's result, when the query succeeded
};

// GoogleTest finds this overload through the type's namespace and names a case by its text instead
// of dumping the bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.what;
}

// A hostile body takes precedence over text, and chunked text over text with a length. The status
// is set first, so it applies to all three.
void Serve(httplib::Response& res, const Answer& answer) {
    res.status = answer.status;
    if (answer.body) return ServeBody(res, *answer.body);
    if (answer.chunked) {
        // A copy for the lambda, which runs after this function has returned; the answer may be a
        // temporary that is gone by then, as in the test of the sound answer.
        std::string text = answer.text;
        res.set_chunked_content_provider("application/octet-stream", [text](size_t, httplib::DataSink& sink) {
            sink.write(text.data(), text.size());
            sink.done();
            return true;
        });
        return;
    }
    res.set_content(answer.text, "text/plain");
}

class NimbraStandin : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override {
        TestPki::Get().InstallTrustAnchors(root_.root().string());
        fs::create_directories(root_.root() / "etc/ssl/certs");
        fs::copy_file(TlsServerIdentity::Get().caPath, root_.root() / "etc/ssl/certs/ca-certificates.crt");
        fs::create_directories(library());
        fs::create_directories(patterns());
        fs::copy_file(std::string(SKV_BINARY_DIR) + "/bin/NimbraHdler.dll", library() / "NimbraHdler.dll");
        ASSERT_TRUE(TestPki::Sign((library() / "NimbraHdler.dll").string(), TestPki::Get().Maker()));
        // Signing has to come first: a library without a signature is not loaded.
        ASSERT_TRUE(lib_.LoadAPI(library().u16string()));
        nimbra::InitRecord init{};
        init.size = sizeof init;
        init.queryTimeout = kTimeoutMs;
        CopyText(init.patternFolder, 260, patterns().string());
        ASSERT_EQ(lib_.pNimbraHandlerInitialize(&init), nimbra::kOk);
        ASSERT_EQ(lib_.pNimbraSetQueryTimeout(kTimeoutMs), nimbra::kOk);
        // Written after the initialisation, so the version 3 reported later cannot have been read
        // during it.
        WriteFile(patterns() / "nimbra.ptn", "old pattern");
        WriteFile(patterns() / "nimbra.ver", "3\n");
    }
    // Runs before the members are destroyed, while lib_ still has the library loaded.
    void TearDown() override { lib_.pNimbraHandlerDeinitialize(); }

    fs::path library() const { return top_.path() / "lib"; }
    fs::path patterns() const { return top_.path() / "pattern"; }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(patterns()))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified; sorting lets the list be compared as a whole.
        std::sort(names.begin(), names.end());
        return names;
    }
    void Address(nimbra::ServerRecord& record, const std::string& url) { CopyText(record.server, 1024, url); }

    TempDir top_;
    ScopedSystemRoot root_;
    DLLNimbraHdler lib_;
};

TEST_P(NimbraStandin, KeepsTheInstalledPatternWholeAndItsVersion) {
    const HostileCase& c = GetParam();
    LocalHttpsServer server([&](httplib::SSLServer& s) {
        s.Get("/nimbra/info", [&](const httplib::Request&, httplib::Response& res) { Serve(res, c.info); });
        // Any version number is answered here, so an update that asks for a wrong one still gets
        // the case's body.
        s.Get(R"(/nimbra/pattern/(\d+))",
              [&](const httplib::Request&, httplib::Response& res) { Serve(res, c.pattern); });
    });
    nimbra::ServerRecord record{};
    Address(record, server.Url("/nimbra/"));
    nimbra::PatternInfo info{};
    uint32_t timeout = kTimeoutMs;
    ASSERT_EQ(lib_.pNimbraQueryRemoteServerPtnInfo(&record, nullptr, &timeout, &info), c.query) << c.what;
    if (c.query == nimbra::kOk) {
        uint32_t detail = 0;
        EXPECT_EQ(lib_.pNimbraTryUpdateSmartFilterComponents(info.version, &record, nullptr, 0, nullptr,
                                                             nullptr, &detail),
                  c.update)
            << c.what;
    }
    EXPECT_EQ(ReadFile(patterns() / "nimbra.ptn"), "old pattern");
    EXPECT_EQ(ReadFile(patterns() / "nimbra.ver"), "3\n");
    EXPECT_EQ(Files(), (std::vector<std::string>{"nimbra.ptn", "nimbra.ver"})) << "nothing left beside them";
    uint32_t version = 0;
    EXPECT_EQ(lib_.pNimbraGetBloomFilterPatternVersion(&version), nimbra::kOk);
    EXPECT_EQ(version, 3u);
}

// A matching pair: version 8 announces 10 bytes and kPattern has exactly 10. A case can thus spoil
// one half and keep the other sound.
const Answer kInfo{"version=8\nsize=10\n"};
const Answer kPattern{"0123456789"};

// The size over the limit is 268435457, one byte more than 256 MiB. An endless body ends with
// kFailed because it grows too large, a trickled one with kNetworkError because it takes too long.
// The trickled pattern therefore announces 100000 bytes: at 20 ms each they would need 2000
// seconds, so time runs out long before the size is reached, whereas the 10 bytes of kInfo could
// be passed first.
INSTANTIATE_TEST_SUITE_P(
    Nimbra, NimbraStandin,
    ::testing::Values(
        HostileCase{"version 4294967295", {"version=4294967295\nsize=10\n"}, kPattern, kFailed, 0},
        HostileCase{"version -1", {"version=-1\nsize=10\n"}, kPattern, kFailed, 0},
        HostileCase{"version 0", {"version=0\nsize=10\n"}, kPattern, kFailed, 0},
        HostileCase{"a size that is not a number", {"version=8\nsize=ten\n"}, kPattern, kFailed, 0},
        HostileCase{"a size in exponent form", {"version=8\nsize=1e3\n"}, kPattern, kFailed, 0},
        HostileCase{"a size over the limit", {"version=8\nsize=268435457\n"}, kPattern, kFailed, 0},
        HostileCase{"a version given twice", {"version=8\nversion=9\nsize=10\n"}, kPattern, kFailed, 0},
        HostileCase{"no size", {"version=8\n"}, kPattern, kFailed, 0},
        HostileCase{"64 KiB of garbage", {std::string(64 * 1024, '\x7f')}, kPattern, kFailed, 0},
        HostileCase{"an endless info", {"", Body::kEndless}, kPattern, kFailed, 0},
        HostileCase{"a trickled info", {"", Body::kTrickled}, kPattern, nimbra::kNetworkError, 0},
        HostileCase{"a pattern shorter than announced", kInfo, {"01234"}, nimbra::kOk, kFailed},
        HostileCase{"a pattern longer than announced", kInfo, {"0123456789A"}, nimbra::kOk, kFailed},
        HostileCase{"a pattern without a length, shorter",
                    kInfo,
                    {"01234", std::nullopt, true},
                    nimbra::kOk,
                    kFailed},
        HostileCase{"an endless pattern", kInfo, {"", Body::kEndless}, nimbra::kOk, kFailed},
        HostileCase{"a trickled pattern",
                    {"version=8\nsize=100000\n"},
                    {"", Body::kTrickled},
                    nimbra::kOk,
                    nimbra::kNetworkError},
        HostileCase{
            "a missing pattern", kInfo, {"not here", std::nullopt, false, 404}, nimbra::kOk, kFailed}));

// A TEST_F has no parameter, so GetParam() must not be called here and the answers are written
// out. The pattern comes without a length, which leaves the 10 bytes from the info as the only
// measure of whether it is complete.
TEST_F(NimbraStandin, ASoundAnswerInstallsThePatternAndThenItsVersion) {
    LocalHttpsServer server([&](httplib::SSLServer& s) {
        s.Get("/nimbra/info", [&](const httplib::Request&, httplib::Response& res) { Serve(res, kInfo); });
        s.Get("/nimbra/pattern/8", [&](const httplib::Request&, httplib::Response& res) {
            Serve(res, {"0123456789", std::nullopt, true});
        });
    });
    nimbra::ServerRecord record{};
    Address(record, server.Url("/nimbra/"));
    nimbra::PatternInfo info{};
    ASSERT_EQ(lib_.pNimbraQueryRemoteServerPtnInfo(&record, nullptr, nullptr, &info), nimbra::kOk);
    EXPECT_EQ(info.version, 8u);
    EXPECT_EQ(info.size, 10.0);
    EXPECT_EQ(lib_.pNimbraTryUpdateSmartFilterComponents(8, &record, nullptr, 0, nullptr, nullptr, nullptr),
              nimbra::kOk)
        << "a chunked pattern is measured against the info's size";
    EXPECT_EQ(ReadFile(patterns() / "nimbra.ptn"), "0123456789");
    EXPECT_EQ(ReadFile(patterns() / "nimbra.ver"), "8\n");
}

TEST_F(NimbraStandin, AnUnusableVersionIsNeverAskedFor) {
    // Atomic because the handler runs on a server thread while the test reads the count.
    std::atomic<int> requests{0};
    LocalHttpsServer server([&](httplib::SSLServer& s) {
        s.Get(R"(/nimbra/pattern/(\d+))", [&](const httplib::Request&, httplib::Response& res) {
            ++requests;
            Serve(res, kPattern);
        });
    });
    nimbra::ServerRecord record{};
    Address(record, server.Url("/nimbra/"));
    // The two ends of the 32-bit range are refused as versions. The server would have answered
    // both with a pattern, so kFailed together with a count of 0 shows that the library refused
    // them itself.
    for (uint32_t version : {0u, 0xFFFFFFFFu})
        EXPECT_EQ(lib_.pNimbraTryUpdateSmartFilterComponents(version, &record, nullptr, 0, nullptr, nullptr,
                                                             nullptr),
                  kFailed);
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(ReadFile(patterns() / "nimbra.ver"), "3\n");
}

}  // namespace
