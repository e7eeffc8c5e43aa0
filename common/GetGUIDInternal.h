// The machine GUID: 36 characters, XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, asked of a fixed chain of
// sources (the maker's registry values, the cache file, the network adapters, the all-zero GUID).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/NetworkAdapters.h"

inline constexpr size_t MACHINE_GUID_BUFFER = 37;
inline constexpr size_t MACHINE_GUID_LENGTH = 36;

// Registry access rights, as the registry sources pass them.
inline constexpr uint32_t GUID_KEY_READ = 0x20019;
inline constexpr uint32_t GUID_KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t GUID_KEY_WOW64_32KEY = 0x0200;

// Fills the 37-byte buffer with the GUID text and its terminator; always yields a GUID.
void GetMachineGUID(char* buffer);

// 0 unknown, 1 x64, 2 IA-64.
[[nodiscard]] uint32_t GetOSArchitecture();

namespace Skyvane7::GUID {

class IGetGUID {
public:
    explicit IGetGUID(uint32_t isCacheable) : cacheable(isCacheable) {}
    virtual ~IGetGUID() = default;
    // True when a GUID text was written into the 37-byte buffer.
    [[nodiscard]] virtual bool GetGUID(char* buffer) = 0;

    uint32_t cacheable;
};

// A value of the maker's products under HKEY_LOCAL_MACHINE: the 64-bit view, then the 32-bit view.
class RegistryGUIDGenerator : public IGetGUID {
public:
    RegistryGUIDGenerator(const char* key, const char* value) : IGetGUID(1), key_(key), value_(value) {}
    bool GetGUID(char* buffer) override;

private:
    const char* key_;
    const char* value_;
};

class PYRE10GUIDGenerator : public RegistryGUIDGenerator {
public:
    PYRE10GUIDGenerator()
        : RegistryGUIDGenerator("SOFTWARE\\ZorvikLabs\\GuardelNTCorp\\CurrentVersion", "GUID") {}
};
class DMN6GUIDGenerator : public RegistryGUIDGenerator {
public:
    DMN6GUIDGenerator()
        : RegistryGUIDGenerator("SOFTWARE\\ZorvikLabs\\GuardelNTCorp\\CurrentVersion\\GRD\\FeedbackModule",
                                "Guid") {}
};
class OLQ17GUIDGenerator : public RegistryGUIDGenerator {
public:
    OLQ17GUIDGenerator()
        : RegistryGUIDGenerator(
              "SOFTWARE\\ZorvikLabs\\Guardel\\17\\ServiceFramework\\EnforceLayer\\Miscellaneous\\FeedbackEng",
              "Guid") {}
};
class KRVXGUIDGenerator : public RegistryGUIDGenerator {
public:
    KRVXGUIDGenerator() : RegistryGUIDGenerator("SOFTWARE\\ZorvikLabs\\KRVX", "ZVFBE_GUID") {}
};

class CachedGUIDGenerator : public IGetGUID {
public:
    CachedGUIDGenerator() : IGetGUID(0) {}
    bool GetGUID(char* buffer) override;
};

class SkyvaneGUIDGenerator : public IGetGUID {
public:
    SkyvaneGUIDGenerator() : IGetGUID(1) {}
    bool GetGUID(char* buffer) override;
};

class DummyGUIDGenerator : public IGetGUID {
public:
    DummyGUIDGenerator() : IGetGUID(0) {}
    bool GetGUID(char* buffer) override;
};

// Exactly 36 characters: hexadecimal digits, with dashes after the 8th, 12th, 16th and 20th.
[[nodiscard]] bool IsGuidSyntax(const char* text);
[[nodiscard]] bool GetRegistryGUID(const char* key, const char* value, uint32_t accessMask, char* buffer);
[[nodiscard]] bool GetGUIDCachePath(std::u16string& path);
[[nodiscard]] bool ReadGUIDCache(char* buffer);
void WriteGUIDCache(const char* text);
[[nodiscard]] bool IsFileWritingAllowed();
[[nodiscard]] bool ComputeAdapterGUID(char* buffer);

// The pure part of the adapter source: the seed chosen from an adapter list (false when no adapter
// qualifies), and the GUID text of a seed.
[[nodiscard]] bool ChooseAdapterSeed(const std::vector<platform::AdapterInfo>& adapters, int64_t& seed);
[[nodiscard]] bool AdapterGUIDFromSeed(int64_t seed, char* buffer);
[[nodiscard]] bool ComputeAdapterGUID(const std::vector<platform::AdapterInfo>& adapters, char* buffer);

// The architecture code of a processor-architecture value (SYSTEM_INFO) on a platform family.
[[nodiscard]] uint32_t OSArchitectureFrom(uint32_t platformId, uint16_t processorArchitecture);

}  // namespace Skyvane7::GUID
