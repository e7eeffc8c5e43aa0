// The hive's text: a hive the reader accepts stays one after any write, the written value reads back
// exactly, a value of another key is untouched, and a delete takes the value away again.
#include <cstring>

#include "FuzzInput.h"
#include "platform/Registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // First byte: the written value's type; second: how many of the following bytes are its data.
    static const platform::RegType kTypes[] = {platform::RegType::Sz,       platform::RegType::Dword,
                                               platform::RegType::Binary,   platform::RegType::MultiSz,
                                               platform::RegType::ExpandSz, platform::RegType::None};
    platform::RegValue value;
    value.type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    size_t length = std::min<size_t>(data[1] % 32, size - 2);
    value.data.assign(data + 2, data + 2 + length);
    std::string text(fuzz::Bytes(data + 2 + length, size - 2 - length));

    const std::u16string key = u"SOFTWARE\\A", other = u"SOFTWARE\\B";
    std::string error;
    platform::RegValue otherBefore, otherAfter, read;
    const bool hadOther = platform::HiveTextQuery(text, other, u"Other", otherBefore, error);
    if (!platform::HiveTextSet(text, key, u"Fz", value, error)) {
        fuzz::Require(!error.empty());  // refused only as a hive the reader refuses
        return 0;
    }
    fuzz::Require(platform::HiveTextQuery(text, key, u"fz", read, error));
    fuzz::Require(read.type == value.type && read.data == value.data);
    fuzz::Require(platform::HiveTextQuery(text, other, u"Other", otherAfter, error) == hadOther &&
                  error.empty());
    if (hadOther) fuzz::Require(otherAfter.type == otherBefore.type && otherAfter.data == otherBefore.data);

    fuzz::Require(platform::HiveTextDelete(text, key, u"FZ", error));
    fuzz::Require(!platform::HiveTextQuery(text, key, u"Fz", read, error) && error.empty());
    return 0;
}
