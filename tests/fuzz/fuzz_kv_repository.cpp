// "kv.repos" and "commonsetting.dat" through the key-value repository, as the reader sees them once
// unscrambled. A read that fails leaves the repository as it was; entries come out in key order.
#include "FuzzInput.h"
#include "common/KeyValueRepository.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FormatEveryLogLine();
    PlainKeyValueRepository repository;
    fuzz::Require(repository.SetValue(u"kept", u"before", false));

    MemoryXmlBufferProvider source(fuzz::Bytes(data, size));
    const bool loaded = repository.LoadFrom(source, u"kv.repos");

    std::u16string value;
    fuzz::Require(repository.GetValue(u"kept", value));
    if (!loaded) fuzz::Require(value == u"before");
    std::u16string key, previous;
    size_t count = 0;
    for (bool more = repository.GetFirst(key, value); more; more = repository.GetNext(key, value)) {
        fuzz::Require(count == 0 || previous < key);
        previous = key;
        ++count;
    }
    fuzz::Require(count >= 1 && (loaded || count == 1));
    return 0;
}
