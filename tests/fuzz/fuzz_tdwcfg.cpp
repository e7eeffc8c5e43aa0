// "tdwcfg.ini": whether it demands the update library's signature check. What follows a section
// header, a comment line before the text and CR before each LF never change the answer.
#include <string>

#include "FuzzInput.h"
#include "TidewellLoader/TidewellLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(fuzz::Bytes(data, size));
    const bool demanded = TidewellConfigDemandsSignatureCheck(text);

    fuzz::Require(TidewellConfigDemandsSignatureCheck(text + "\n[fuzz]\ncheck_file_signature=" +
                                                      (demanded ? "0\n" : "1\n") + text) == demanded);
    fuzz::Require(TidewellConfigDemandsSignatureCheck("; check_file_signature=1\n" + text) == demanded);
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    fuzz::Require(TidewellConfigDemandsSignatureCheck(crlf) == demanded);
    return 0;
}
