// "kv.repos" (scrambled) and "commonsetting.dat" (plain) through the key-value repository.
#include "FuzzFile.h"
#include "common/KeyValueRepository.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ScrambledKeyValueRepository scrambled;
    PlainKeyValueRepository plain;
    scrambled.Load(fuzz::WriteInput("kv.repos", data, size, true));
    plain.Load(fuzz::WriteInput("commonsetting.dat", data, size, false));
    std::u16string key, value;
    for (bool more = scrambled.GetFirst(key, value); more; more = scrambled.GetNext(key, value)) {
        plain.SetValue(key, value, true);
    }
    return 0;
}
