// Fuzzes the filter-library stand-in's reading of the filter service's answers: the info answer, and
// the size a pattern download must have (the first byte splits the input between the two).
#include "FuzzInput.h"
#include "maker/libs/NimbraHdler/NimbraAnswers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::Bytes(data, size);
    if (auto info = nimbra_answers::ParseInfo(input)) {
        fuzz::Require(nimbra_answers::UsableVersion(info->version));
        fuzz::Require(info->size <= nimbra_answers::kPatternLimit);
        fuzz::Require(input.size() <= nimbra_answers::kInfoLimit);
    }
    if (input.empty()) return 0;
    // A Content-Length header value against an info size taken from the input's first byte.
    std::optional<uint64_t> fromInfo;
    if (input[0] & 1) fromInfo = uint64_t(static_cast<unsigned char>(input[0])) << 12;
    std::string_view length = input.substr(1);
    auto expected = nimbra_answers::ExpectedPatternSize(fromInfo, length);
    if (expected) {
        fuzz::Require(*expected <= nimbra_answers::kPatternLimit);
        fuzz::Require(!fromInfo || *expected == *fromInfo);
    }
    // A download whose size nobody announced is never taken.
    if (!fromInfo && length.empty()) fuzz::Require(!expected);
    return 0;
}
