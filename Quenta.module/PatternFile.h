// The header of a pattern file: its first 48 bytes, of which the launcher reads only the pattern
// version number at offset 32 (unsigned 32-bit little-endian). The engine stand-ins also check the
// leading magic.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t PATTERN_HEADER_SIZE = 48;
inline constexpr size_t PATTERN_HEADER_VERSION_OFFSET = 32;
inline constexpr char PATTERN_HEADER_MAGIC[8] = {'Z', 'V', 'P', 'T', 'N', '\x1a', '0', '1'};

inline uint32_t PatternHeaderVersion(const uint8_t* header) {
    const uint8_t* p = header + PATTERN_HEADER_VERSION_OFFSET;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
