// A silent run of the built launcher reports its result to a real HTTPS receiver on 127.0.0.1:443
// (in a private network namespace, so the port is free and nothing else is touched).
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>

#include "support/LocalServers.h"
#include "support/PrivateNetwork.h"
#include "support/ProcessRunner.h"
#include "support/ReportReceiver.h"
#include "support/TestDeployment.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

// The launcher and the receiver both run inside the callback, which hands its findings back as one
// string. The checks then run out here on the pieces of that string.
TEST(LauncherUsageReport, SilentRunPostsItsResult) {
    LauncherDeployment deployment;
    const fs::path root = deployment.root();
    fs::create_directories(root / "etc/ssl/certs");
    // The test authority becomes the certificate bundle under the deployment's root, so that the
    // launcher can accept the receiver's TLS certificate.
    fs::copy_file(TlsServerIdentity::Get().caPath, root / "etc/ssl/certs/ca-certificates.crt");
    // No "libcurl.dll": the network test fails, the run ends with LR_NETWORK_ERROR (536870915).
    deployment.WriteConfig(
        "<SkyvaneServerURL>https://127.0.0.1:9/skyvane/</SkyvaneServerURL>"
        "<QLXURL>https://127.0.0.1/qlx/event?from=launcher</QLXURL>"
        "<PackageVersionFile>skyvane.ini.xml</PackageVersionFile><SkyvanePath>./Skyvane</SkyvanePath>"
        "<BackupPath>./Backup</BackupPath><VID>e2e-vendor</VID>");

    auto run = RunInPrivateNetwork([&] {
        // The receiver has to listen before the launcher starts, or the single report would find
        // no one on port 443.
        ReportReceiver receiver(ReportReceiver::Mode::Answer200);
        // This text has no separator, so it arrives as one part and fails the count of 4 below
        // with its reason in the message.
        if (!receiver.started()) return std::string("no receiver");
        // LC_ALL and LC_ADDRESS take precedence over LANG, so both are emptied; de_AT.UTF-8 then
        // yields the "AT" expected below.
        auto result = deployment.Run({"SilentUpdate"}, {{"XDG_DATA_HOME", (root / "data").string()},
                                                        {"LANG", "de_AT.UTF-8"},
                                                        {"LC_ALL", ""},
                                                        {"LC_ADDRESS", ""}});
        // Fields are joined by 0x1E, the ASCII record separator: exit code, connection count, then
        // head and body of each request. One request gives 4 parts, two would give 6.
        std::string out = std::to_string(result.exitCode) + "\x1e" + std::to_string(receiver.connections());
        for (const auto& request : receiver.Requests()) out += "\x1e" + request.head + "\x1e" + request.body;
        return out;
    });
    // A machine that cannot provide the namespace skips the test; a namespace that was available
    // but did not run the callback is a failure.
    if (!run.available) GTEST_SKIP() << "no private network namespace here: " << run.output;
    ASSERT_TRUE(run.ran) << run.output;
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        size_t at = run.output.find('\x1e', start);
        // The last part has no separator after it: at is npos, and substr then takes everything
        // that is left.
        parts.push_back(run.output.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    ASSERT_EQ(parts.size(), 4u) << run.output;
    EXPECT_EQ(parts[0], "0") << "silent mode always exits with 0";
    EXPECT_EQ(parts[1], "1");
    const std::string& head = parts[2];
    const std::string& body = parts[3];
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /qlx/event?from=launcher HTTP/1.1");
    EXPECT_EQ(ReportReceiver::Header(head, "X-QLX-Product"), "Orrim_QLXv2");
    EXPECT_EQ(ReportReceiver::Header(head, "Content-Length"), std::to_string(body.size()));
    Json::Value report;
    ASSERT_TRUE(Json::Reader().parse(body, report)) << body;
    EXPECT_EQ(report["Data"]["Event"].asString(), "SilentUpdateResult");
    EXPECT_EQ(report["Data"]["Value"].asString(), "536870915");
    EXPECT_EQ(report["VID"].asString(), "e2e-vendor") << "the run copied the configured VID to the registry";
    EXPECT_EQ(report["OSLocale"].asString(), "AT");
    // 36 characters are 32 hex digits and 4 hyphens, so the report carries the GUID without the
    // braces it has in the registry.
    EXPECT_EQ(report["ORGUID"].asString().size(), 36u);
    EXPECT_EQ(body.back(), '\n');

    EXPECT_NE(ReadFile(root / "etc/skyvane/registry.reg").find("\"ZVORID\"=\"{"), std::string::npos)
        << "the installation GUID was created, in braces";
    // The private network has only its loopback adapter: the all-zero GUID, which is never cached.
    EXPECT_FALSE(fs::exists(root / "data/skyvane.guid.cache"));
}

}  // namespace
