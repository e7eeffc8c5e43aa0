// "dlstr.xml" through the localised string table.
#include "FuzzFile.h"
#include "Quenta.client.common/DLStringReader.h"

namespace {

class StringTable : public Quenta::client::DLStringReader {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string path = fuzz::WriteInput("dlstr.xml", data, size, false);
    StringTable table;
    table.Load(path);
    table.CheckStrings();
    return 0;
}
