// The launcher configuration ("DLConfig.xml"). Placeholder until the configuration reader lands:
// only the settings the run flow reads today.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ComponentEntry {
    std::u16string name;
    uint32_t required = 0;
    uint32_t doUpdate = 0;
};

class DownloaderConfig {
public:
    std::u16string SkyvanePath;
    std::u16string VID;
    std::u16string migrateVID;
    std::vector<ComponentEntry> components;
    uint32_t scrambledConfig = 0;
};

// The scanner's "config.xml". Placeholder until the configuration reader lands.
class SkyvaneConfigReader {
public:
    uint32_t scrambled = 0;
    std::u16string patternFolder;
    bool nimbraEnabled = false;
    std::u16string nimbraServer;
};
