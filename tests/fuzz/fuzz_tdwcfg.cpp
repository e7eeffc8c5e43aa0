// "tdwcfg.ini" as the update-library loader reads it: any bytes give an answer, and only the
// unnamed section before the first header can demand the signature check.
#include <string>

#include "FuzzInput.h"
#include "TidewellLoader/TidewellLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::Bytes(data, size);
    bool demanded = TidewellConfigDemandsSignatureCheck(text);
    // Behind a section header nothing of the input counts.
    fuzz::Require(!TidewellConfigDemandsSignatureCheck("[after]\n" + std::string(text)));
    // A comment line in front changes nothing.
    fuzz::Require(TidewellConfigDemandsSignatureCheck("; note\n" + std::string(text)) == demanded);
    return 0;
}
