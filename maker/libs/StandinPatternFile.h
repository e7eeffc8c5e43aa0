// The engine stand-ins' read of a pattern file's header: whole and with the pattern magic.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Quenta.module/PatternFile.h"

enum class PatternHeaderRead { kOk, kCannotOpen, kInvalid };

inline PatternHeaderRead ReadPatternHeader(const std::string& path, uint8_t (&header)[PATTERN_HEADER_SIZE]) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return PatternHeaderRead::kCannotOpen;
    size_t got = 0;
    while (got < sizeof header) {
        ssize_t n = ::read(fd, header + got, sizeof header - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != sizeof header || std::memcmp(header, PATTERN_HEADER_MAGIC, sizeof PATTERN_HEADER_MAGIC) != 0)
        return PatternHeaderRead::kInvalid;
    return PatternHeaderRead::kOk;
}
