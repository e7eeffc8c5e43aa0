// bench_components SERVICE_URL DEPLOY FILE_URL ROUNDS: the launcher's component step updating one
// published pattern set (the update library stand-in downloading, hashing and installing it)
// against `curl -o` + `sha256sum` + `sync` of the same file, alternating, both writing into DEPLOY/pattern.
// DEPLOY holds tdw/RuRoruve64.dll with its ca-bundle.crt and modules/ with the signed Quarra engine. Run by
// bench/components_vs_curl.sh, which sets up the service and the deployment.
//
// Prints each round's throughput, the ratio of the medians (launcher / curl), and the peak resident
// memory of this process, the launcher's side.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Downloader/Downloader.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace {

void ClearPatterns(const fs::path& folder) {
    for (auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "Usage: bench_components SERVICE_URL DEPLOY FILE_URL ROUNDS (see "
                     "bench/components_vs_curl.sh)\n");
        return 2;
    }
    const std::string service = argv[1], fileUrl = argv[3];
    const fs::path deploy = argv[2], patterns = deploy / "pattern";
    const int rounds = std::max(1, std::atoi(argv[4]));
    fs::create_directories(patterns);

    const long baselineKiB = bench::PeakKiB();

    std::vector<double> launcher, curl;
    for (int round = 1; round <= rounds; ++round) {
        ClearPatterns(patterns);
        auto start = std::chrono::steady_clock::now();
        // The fair peer also verifies what it fetched and makes it durable.
        const std::string curlOut = (patterns / "curl.out").string();
        if (!bench::RunCurl(fileUrl, (deploy / "tdw" / "ca-bundle.crt").string(), curlOut) ||
            !bench::Run({"sha256sum", curlOut}) || !bench::Run({"sync", curlOut, patterns.string()})) {
            std::printf("bench_components: curl, sha256sum or sync failed\n");
            return 1;
        }
        double curlSeconds = bench::Seconds(std::chrono::steady_clock::now() - start);
        uintmax_t size = fs::file_size(patterns / "curl.out");
        ClearPatterns(patterns);

        // One downloader per round, as one launcher run makes one.
        auto downloader = std::make_unique<Downloader>();
        downloader->config.TDWLibraryPath = platform::Utf8ToUtf16((deploy / "tdw").string());
        downloader->config.BackupPath = platform::Utf8ToUtf16((deploy / "backup").string());
        downloader->config.ModulePath = platform::Utf8ToUtf16((deploy / "modules").string());
        downloader->config.TDWServerURL = platform::Utf8ToUtf16(service);
        if (!downloader->manager.CreateUpdater(u"QuarraPattern", 1, 1)) return 1;
        downloader->manager.SetProgressCallback(&OnTDWProgress, downloader.get());
        uint32_t networkFailed = 0;
        start = std::chrono::steady_clock::now();
        LauncherResult result =
            downloader->UpdateComponents(platform::Utf8ToUtf16(patterns.string()), networkFailed);
        double launcherSeconds = bench::Seconds(std::chrono::steady_clock::now() - start);
        uintmax_t installed = 0;
        for (auto& entry : fs::directory_iterator(patterns)) installed += fs::file_size(entry.path());
        if (result != LR_SUCCESS || networkFailed || installed != size) {
            std::printf("bench_components: the component step returned %#x and installed %ju of %ju bytes\n",
                        result, installed, size);
            return 1;
        }
        double mib = static_cast<double>(size) / (1 << 20);
        curl.push_back(mib / curlSeconds);
        launcher.push_back(mib / launcherSeconds);
        std::printf("round %d: %.0f MiB  curl+sha256sum+sync %.1f MiB/s  component step %.1f MiB/s\n", round,
                    mib, curl.back(), launcher.back());
    }
    std::printf("median: curl+sha256sum+sync %.1f MiB/s, component step %.1f MiB/s, ratio %.3f\n",
                bench::Median(curl), bench::Median(launcher), bench::Median(launcher) / bench::Median(curl));
    std::printf("peak RSS of the launcher's side: %ld KiB (%ld KiB before the updates)\n", bench::PeakKiB(),
                baselineKiB);
    return 0;
}
