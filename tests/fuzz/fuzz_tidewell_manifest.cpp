// Fuzzes the update-library stand-in's reading of a component manifest: the first four bytes pick the
// component type, the rest is the service's answer.
#include <cstring>

#include "FuzzInput.h"
#include "maker/libs/RuRoruve64/TidewellManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t type = 4;
    if (size >= 4) {
        std::memcpy(&type, data, 4);
        data += 4;
        size -= 4;
    }
    std::string_view body = fuzz::Bytes(data, size);
    auto manifest = tidewell::ParseManifest(body, type);
    if (!manifest) return 0;
    // What the library then creates and downloads must keep the promises the parser makes.
    fuzz::Require(manifest->version.major != 0);
    fuzz::Require(!manifest->files.empty() && manifest->files.size() <= tidewell::kFileLimit);
    uint64_t total = 0;
    for (const tidewell::ManifestFile& file : manifest->files) {
        fuzz::Require(tidewell::SafeName(file.name) && !tidewell::NameOwnedByOther(type, file.name));
        fuzz::Require(file.name.find('/') == std::string::npos && file.name != "." && file.name != "..");
        fuzz::Require(file.sha256.size() == 64);
        total += file.size;
    }
    fuzz::Require(total <= tidewell::kCallBytesLimit);
    return 0;
}
