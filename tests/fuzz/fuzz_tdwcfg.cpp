// "tdwcfg.ini" as the update-library loader reads it: any bytes give an answer, only the unnamed
// section before the first header can demand the signature check, and neither what follows a
// header, a comment line in front nor CR before each LF changes the answer.
#include <string>

#include "FuzzInput.h"
#include "TidewellLoader/TidewellLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(fuzz::Bytes(data, size));
    const bool demanded = TidewellConfigDemandsSignatureCheck(text);
    // Behind a section header nothing of the input counts.
    fuzz::Require(!TidewellConfigDemandsSignatureCheck("[after]\n" + text));
    fuzz::Require(TidewellConfigDemandsSignatureCheck(text + "\n[fuzz]\ncheck_file_signature=" +
                                                      (demanded ? "0\n" : "1\n") + text) == demanded);
    fuzz::Require(TidewellConfigDemandsSignatureCheck("; check_file_signature=1\n" + text) == demanded);
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    fuzz::Require(TidewellConfigDemandsSignatureCheck(crlf) == demanded);
    return 0;
}
