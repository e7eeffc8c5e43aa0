// The smallest PE file osslsigncode signs: the headers only (an optional header with its 16
// directories, no sections), for the publishing tool's Authenticode cases.
#pragma once

#include <cstdint>
#include <string>

namespace skvtest {

// PE32+ (x64), or PE32 (x86) with pe32.
inline std::string MinimalPe(bool pe32 = false) {
    std::string pe(0x200, '\0');
    const auto put = [&](size_t at, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) pe[at + i] = static_cast<char>(value >> (8 * i));
    };
    pe[0] = 'M', pe[1] = 'Z';
    put(0x3C, 0x40, 4);
    pe.replace(0x40, 4, std::string("PE\0\0", 4));
    put(0x44, pe32 ? 0x14c : 0x8664, 2);
    put(0x54, pe32 ? 224 : 240, 2);  // the optional header's size
    put(0x56, pe32 ? 0x102 : 0x22, 2);
    const size_t optional = 0x58;
    put(optional, pe32 ? 0x10b : 0x20b, 2);
    put(optional + 32, 0x1000, 4);             // section alignment
    put(optional + 36, 0x200, 4);              // file alignment
    put(optional + 56, 0x1000, 4);             // image size
    put(optional + 60, 0x200, 4);              // headers' size
    put(optional + 68, 3, 2);                  // console subsystem
    put(optional + (pe32 ? 92 : 108), 16, 4);  // directories
    return pe;
}

// Where the security directory (offset, then size) lies in a MinimalPe.
inline size_t SecurityDirectoryOf(bool pe32 = false) {
    return 0x58 + (pe32 ? 96 : 112) + 4 * 8;
}

}  // namespace skvtest
