// Shared by the fuzz targets: each input becomes a real file in a private folder, removed at exit.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/XmlParser.h"
#include "platform/Text.h"

namespace fuzz {

inline const std::string& Folder() {
    // Never destroyed: the exit handler below still needs it.
    static const std::string* folder = [] {
        char pattern[] = "/tmp/skvfuzz-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        auto* made = new std::string(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Folder(), ignored);
        });
        return made;
    }();
    return *folder;
}

// Writes the input as name (scrambled when the reader unscrambles, so the parser sees the input's
// own bytes) and returns the full path.
inline std::u16string WriteInput(const char* name, const uint8_t* data, size_t size, bool scrambled) {
    const std::string path = Folder() + "/" + name;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (scrambled) ScrambleBytes(bytes.data(), bytes.size());
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    std::fclose(file);
    return platform::Utf8ToUtf16(path);
}

// The folder as current directory for one input (files opened by bare names), since the fuzzer's own
// corpus paths may be relative to the directory it was started in.
class InFolder {
public:
    InFolder() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(Folder()); }
    ~InFolder() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

}  // namespace fuzz
