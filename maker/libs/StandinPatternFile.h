// The engine stand-ins' read of a pattern file's header: whole and with the pattern magic.
#pragma once

#include <cstring>
#include <string>

#include "Quenta.module/PatternFile.h"
#include "maker/libs/StandinFiles.h"

enum class PatternHeaderRead { kOk, kCannotOpen, kInvalid };

inline PatternHeaderRead ReadPatternHeader(const std::string& path, uint8_t (&header)[PATTERN_HEADER_SIZE]) {
    const long got = standin::ReadFileStart(path, header, sizeof header);
    if (got < 0) return PatternHeaderRead::kCannotOpen;
    if (static_cast<size_t>(got) != sizeof header ||
        std::memcmp(header, PATTERN_HEADER_MAGIC, sizeof PATTERN_HEADER_MAGIC) != 0)
        return PatternHeaderRead::kInvalid;
    return PatternHeaderRead::kOk;
}
