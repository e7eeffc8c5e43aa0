// bench_download BASE_URL PROBE_FILE FILE ROUNDS [OUT_DIR]: the launcher's DownloadToFile of
// BASE_URL+FILE against `curl -o` of the same address, alternating, both writing into OUT_DIR
// (default: the current folder). The current folder is a deployment with a signed "libcurl.dll"
// and "curl-ca-bundle.crt". Run by bench/download_vs_curl.sh, which sets up
// the server and the deployment.
//
// Prints each round's throughput, the ratio of the medians (launcher / curl), and the peak
// resident memory of this process, the launcher's side. (A spawned child's peak would include its
// parent's pages from before exec, so curl's is not reported.)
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

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr,
                     "Usage: bench_download BASE_URL PROBE_FILE FILE ROUNDS [OUT_DIR] (see "
                     "bench/download_vs_curl.sh)\n");
        return 2;
    }
    const std::string base = argv[1], probe = argv[2], file = argv[3];
    const std::string out = argc == 6 ? std::string(argv[5]) + "/" : std::string();
    const std::string curlOut = out + "curl.out", launcherOut = out + "launcher.out";
    const int rounds = std::max(1, std::atoi(argv[4]));
    const std::string url = base + file;

    auto downloader = std::make_unique<Downloader>();
    downloader->config.SkyvaneServerURL = platform::Utf8ToUtf16(base);
    downloader->config.PackageVersionFile = platform::Utf8ToUtf16(probe);
    // The network test names the CA file, as in a run.
    if (downloader->TestConnection() != 1) {
        std::printf("bench_download: the network test failed for %s%s\n", base.c_str(), probe.c_str());
        return 1;
    }
    const long baselineKiB = bench::PeakKiB();

    std::vector<double> launcher, curl;
    uintmax_t size = 0;
    for (int round = 1; round <= rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        if (!bench::RunCurl(url, "curl-ca-bundle.crt", curlOut)) {
            std::printf("bench_download: curl failed\n");
            return 1;
        }
        double curlSeconds = bench::Seconds(std::chrono::steady_clock::now() - start);
        size = std::filesystem::file_size(curlOut);
        std::filesystem::remove(curlOut);

        downloader->http.SetProxy(u"");
        start = std::chrono::steady_clock::now();
        uint32_t code =
            downloader->http.DownloadToFile(platform::Utf8ToUtf16(url), platform::Utf8ToUtf16(launcherOut));
        double launcherSeconds = bench::Seconds(std::chrono::steady_clock::now() - start);
        if (code != 0 || std::filesystem::file_size(launcherOut) != size) {
            std::printf("bench_download: DownloadToFile returned %u\n", code);
            return 1;
        }
        std::filesystem::remove(launcherOut);

        double mib = static_cast<double>(size) / (1 << 20);
        curl.push_back(mib / curlSeconds);
        launcher.push_back(mib / launcherSeconds);
        std::printf("round %d: %.0f MiB  curl -o %.1f MiB/s  DownloadToFile %.1f MiB/s\n", round, mib,
                    curl.back(), launcher.back());
    }
    std::printf("median: curl -o %.1f MiB/s, DownloadToFile %.1f MiB/s, ratio %.3f\n", bench::Median(curl),
                bench::Median(launcher), bench::Median(launcher) / bench::Median(curl));
    std::printf("peak RSS of the launcher's side: %ld KiB (%ld KiB before the downloads)\n", bench::PeakKiB(),
                baselineKiB);
    return 0;
}
