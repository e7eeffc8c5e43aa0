// Shared by the fuzz targets: the input as the bytes of a file in memory, and checks that stop the
// run when a property the readers promise does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/Logger.h"
#include "common/XmlParser.h"

namespace fuzz {

inline std::string_view Bytes(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Every log line is formatted (hostile texts reach the formatter as they would in the field) and
// none is written anywhere: a file or a terminal would cost more than the parse.
inline void FormatEveryLogLine() {
    static Logger* const logger = [] {
        auto* made = new Logger(Logger::Silent{});
        made->Init(0, LOG_LEVEL_MASK | LOG_CATEGORY_MASK, nullptr);
        return made;
    }();
    (void)logger;  // installed as the current logger by Init
}

// A broken promise is a crash the fuzzer keeps.
inline void Require(bool holds) {
    if (!holds) __builtin_trap();
}

}  // namespace fuzz
