// "dlstr.xml" through the localised string table: every key keeps a text, and no text keeps a
// written line-break escape.
#include "FuzzInput.h"
#include "Quenta.client.common/DLStringReader.h"

namespace {

class StringTable : public Quenta::client::DLStringReader {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No log formatting here: the lines of this reader carry only the built-in texts.
    StringTable table;
    MemoryXmlBufferProvider source(fuzz::Bytes(data, size));
    table.loaded = table.LoadFrom(source, u"dlstr.xml");
    table.CheckStrings();
    for (uint32_t key = 0; key < Quenta::client::L10N_KEY_COUNT; ++key) {
        const std::u16string* text = table.GetString(key);
        fuzz::Require(text && text->find(u"\\n") == std::u16string::npos);
    }
    fuzz::Require(!table.GetString(Quenta::client::L10N_KEY_COUNT));
    return 0;
}
