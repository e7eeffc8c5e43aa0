// Where a PE file's certificate table (its Authenticode signature) lies: named by the optional
// header's security directory. The self-extractor steps over it to find its archive; skv-publish
// only sees whether one is there.
#pragma once

#include <cstdint>
#include <cstring>

namespace pe {

// read(buffer, size, offset) reads exactly size bytes at offset, or returns false. False when the
// file is no PE file; otherwise true with the table's offset and size (size 0: no table).
template <typename Read>
bool FindCertificateTable(Read&& read, uint64_t& offset, uint64_t& size) {
    const auto le = [](const unsigned char* bytes, int count) {
        uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
        return value;
    };
    unsigned char dos[64];
    if (!read(dos, sizeof(dos), 0) || dos[0] != 'M' || dos[1] != 'Z') return false;
    const uint64_t header = le(dos + 0x3C, 4);
    unsigned char signature[24 + 2];
    if (!read(signature, sizeof(signature), header) || std::memcmp(signature, "PE\0\0", 4) != 0) return false;
    const uint64_t optional = header + 24;
    const unsigned magic = static_cast<unsigned>(le(signature + 24, 2));
    // PE32 and PE32+: where the directory count and the directories begin.
    const uint64_t count = magic == 0x20b ? optional + 108 : magic == 0x10b ? optional + 92 : 0;
    if (count == 0) return false;
    offset = size = 0;
    unsigned char directories[4 + 5 * 8];
    if (!read(directories, sizeof(directories), count) || le(directories, 4) < 5) return true;
    offset = le(directories + 4 + 4 * 8, 4);
    size = le(directories + 4 + 4 * 8 + 4, 4);
    return true;
}

}  // namespace pe
