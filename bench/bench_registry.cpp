// The hive's worst cases: one value continued over 20,000 lines, and 50,000 values in one key. Each
// iteration reads and parses the whole hive, as every query does, and looks the last value up; a
// write adds the cost of the replacement. Linear parsing shows as time in proportion to the lines.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Registry.h"

namespace {

// A private system root holding one hive, removed at the end.
class BenchHive {
public:
    explicit BenchHive(const std::string& content) {
        char dir[] = "/tmp/skvbench-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        root_ = dir;
        std::filesystem::create_directories(root_ / "etc/skyvane");
        std::ofstream(root_ / "etc/skyvane/registry.reg", std::ios::binary) << content;
        setenv("SKYVANE_SYSTEM_ROOT", root_.c_str(), 1);
    }
    ~BenchHive() { std::filesystem::remove_all(root_); }

private:
    std::filesystem::path root_;
};

const char* kHeader = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n";

std::string ContinuedHive(int lines) {
    std::string hive = kHeader;
    hive += "\"Big\"=hex:00,\\\r\n";
    for (int i = 1; i < lines; ++i)
        hive += "  01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,\\\r\n";
    hive += "  ff\r\n\"Last\"=dword:00000001\r\n";
    return hive;
}

std::string ManyValuesHive(int values) {
    std::string hive = kHeader;
    for (int i = 0; i < values; ++i) hive += "\"Value" + std::to_string(i) + "\"=\"text of value\"\r\n";
    return hive;
}

void BM_QueryContinuedValue(benchmark::State& state) {
    BenchHive hive(ContinuedHive(static_cast<int>(state.range(0))));
    uint32_t last = 0;
    for (auto _ : state) {
        if (!platform::RegGetDword(u"SOFTWARE\\A", u"Last", last)) state.SkipWithError("not read");
        benchmark::DoNotOptimize(last);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_QueryContinuedValue)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

void BM_QueryAmongManyValues(benchmark::State& state) {
    const int values = static_cast<int>(state.range(0));
    BenchHive hive(ManyValuesHive(values));
    const std::string lastName = "Value" + std::to_string(values - 1);
    const std::u16string last(lastName.begin(), lastName.end());
    std::u16string text;
    for (auto _ : state) {
        if (!platform::RegGetString(u"SOFTWARE\\A", last, text)) state.SkipWithError("not read");
        benchmark::DoNotOptimize(text);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_QueryAmongManyValues)
    ->Arg(6250)
    ->Arg(12500)
    ->Arg(25000)
    ->Arg(50000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

void BM_WriteAmongManyValues(benchmark::State& state) {
    BenchHive hive(ManyValuesHive(static_cast<int>(state.range(0))));
    uint32_t counter = 0;
    for (auto _ : state)
        if (!platform::RegSetValue(u"SOFTWARE\\A", u"VID", platform::RegValueFromDword(++counter)))
            state.SkipWithError("not written");
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WriteAmongManyValues)->Arg(12500)->Arg(50000)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
