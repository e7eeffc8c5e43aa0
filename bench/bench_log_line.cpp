// Cost of one accepted log line (format, open, append, close), and proof that it allocates nothing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/Logger.h"

// Counts every heap allocation of the process while armed; the C++ operators end up here too.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// Armed only around the timed loop. Both are atomic because an allocation can come from a thread
// other than the benchmark's; relaxed order is enough for a plain tally.
static std::atomic<bool> g_armed{false};
static std::atomic<long> g_allocations{0};
// Defined in the executable, this takes the place of the C library's malloc. Forwarding to
// __libc_malloc avoids calling itself, and free needs no counterpart because the blocks still come
// from glibc's heap.
extern "C" void* malloc(size_t n) {
    if (g_armed.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    if (g_armed.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
// Counts each call, even one that resizes the block in place.
extern "C" void* realloc(void* p, size_t n) {
    if (g_armed.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

static void BM_AcceptedLogLine(benchmark::State& state) {
    char dir[] = "/tmp/skvbench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string path = std::string(dir) + "/bench.log";
    Logger logger(Logger::Silent{});
    logger.Init(0, LOG_DEFAULT_FLAGS, path.c_str());
    const std::u16string wide = u"C:\\Program Files\\Skyvane\\config.xml";
    LOG(LOG_ERROR, "warm-up %S %lu", wide, 1u);  // first use of the local-time zone data

    // The framework may run this function several times with growing iteration counts, so the
    // tally of an earlier run must be dropped.
    g_allocations = 0;
    g_armed = true;
    for (auto _ : state) LOG(LOG_ERROR, "Error(%lu) creating backup folder %S.", 5u, wide);
    g_armed = false;

    state.counters["heap_allocations_per_line"] =
        benchmark::Counter(static_cast<double>(g_allocations.load()) / state.iterations());
    // Stricter than the average: one allocation in 1,000,000 lines gives 0.000001 per line and
    // still fails.
    if (g_allocations.load() != 0) state.SkipWithError("writing a line allocated on the heap");
    // rmdir removes only an empty folder, so the log goes first.
    unlink(path.c_str());
    rmdir(dir);
}
BENCHMARK(BM_AcceptedLogLine);

// Leaves the allocation counter unarmed, so it reports time alone.
static void BM_RejectedLogLine(benchmark::State& state) {
    Logger logger(Logger::Silent{});
    logger.Init(0, LOG_DEFAULT_FLAGS, "");
    for (auto _ : state) LOG(LOG_DEBUG5, "dropped %d", 1);
}
BENCHMARK(BM_RejectedLogLine);

BENCHMARK_MAIN();
