// The worst case the size cap leaves: one token filling a whole data file, fed to the parser in
// its 4096-byte chunks (expat rescans an unfinished token on every chunk).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/XmlParser.h"

namespace {

// Serves a document held in memory to the parser. It keeps a reference, not a copy, so the string
// must outlive the provider.
class MemoryProvider : public IXmlBufferProvider {
public:
    explicit MemoryProvider(const std::string& bytes) : bytes_(bytes) {}
    bool PreRead() override {
        at_ = 0;
        return true;
    }
    bool ReadBuffer(void* buffer, uint32_t size, uint32_t& bytesRead) override {
        // The count is capped at what is left: a 10000-byte document read in 4096-byte chunks
        // gives 4096, 4096 and 1808, then 0 with a true result at the end.
        bytesRead = static_cast<uint32_t>(std::min<size_t>(size, bytes_.size() - at_));
        std::memcpy(buffer, bytes_.data() + at_, bytesRead);
        at_ += bytesRead;
        return true;
    }
    void PostRead() override {}
    uint32_t GetSize() override { return static_cast<uint32_t>(bytes_.size()); }
    bool Seek(int32_t) override { return false; }

private:
    const std::string& bytes_;
    size_t at_ = 0;
};

// Accepts each callback and keeps nothing, so that the time measured is the parser's and not a
// consumer's.
class NoOutput : public IXmlOutput {
public:
    bool OnStartElement(const char16_t*, const char16_t**) override { return true; }
    bool OnEndElement(const char16_t*) override { return true; }
    bool OnText(const char16_t*, size_t) override { return true; }
};

// The values index the rows of wrap in DocumentWithToken and form the benchmark's range, so the
// orders must match.
enum Token { kComment, kAttributeValue, kElementName, kText };

std::string DocumentWithToken(Token token) {
    const std::string wrap[][2] = {{"<a><!--", "--></a>"}, {"<a v='", "'/>"}, {"<a", "/>"}, {"<a>", "</a>"}};
    const std::string& head = wrap[token][0];
    const std::string& foot = wrap[token][1];
    // Head and foot are taken off the filler so that the whole document is exactly kMaxSourceBytes
    // long; for a comment both have 7 characters, which leaves the cap less 14.
    return head + std::string(XmlParser::kMaxSourceBytes - head.size() - foot.size(), 'x') + foot;
}

void BM_OneTokenFillingTheCap(benchmark::State& state) {
    const std::string doc = DocumentWithToken(static_cast<Token>(state.range(0)));
    NoOutput out;
    for (auto _ : state) {
        MemoryProvider provider(doc);
        if (!XmlParser::Read(provider, out)) {
            state.SkipWithError("the document at the cap was refused");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_OneTokenFillingTheCap)
    ->ArgName("token")  // 0 comment, 1 attribute value, 2 element name, 3 character data
    ->DenseRange(kComment, kText)
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
