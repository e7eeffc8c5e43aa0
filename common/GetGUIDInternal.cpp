#include "common/GetGUIDInternal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/DLLKernel32.h"
#include "common/KeyValueRepository.h"
#include "common/Logger.h"
#include "platform/AtomicFile.h"
#include "platform/Crypto.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/OSVersion.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/SystemPaths.h"
#include "platform/Text.h"

namespace Skyvane7::GUID {

namespace {

// HKEY_LOCAL_MACHINE's handle value, as the log lines show the root.
constexpr uint32_t kHkeyLocalMachine = 0x80000002;
constexpr const char* kZeroGUID = "00000000-0000-0000-0000-000000000000";
constexpr const char* kPlaceholderGUID = "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";

bool SameTextNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
        char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// A REG_SZ value as the ANSI query function hands it over: the narrow text with its terminator.
std::string AnsiData(const platform::RegValue& value) {
    std::u16string wide;
    for (size_t i = 0; i + 1 < value.data.size(); i += 2)
        wide.push_back(static_cast<char16_t>(value.data[i] | value.data[i + 1] << 8));
    return platform::Utf16ToUtf8(wide);
}

}  // namespace

bool IsGuidSyntax(const char* text) {
    for (size_t at = 0; at < MACHINE_GUID_LENGTH; ++at) {
        const char c = text[at];
        const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) return false;
    }
    return text[MACHINE_GUID_LENGTH] == '\0';
}

bool GetRegistryGUID(const char* key, const char* value, uint32_t accessMask, char* buffer) {
    const bool view64 = (accessMask & GUID_KEY_WOW64_64KEY) != 0;
    const bool view32 = !view64 && (accessMask & GUID_KEY_WOW64_32KEY) != 0;
    const platform::RegView view = view32 ? platform::RegView::Wow32 : platform::RegView::Native;
    const char* viewName = view64 ? "64" : view32 ? "32" : "native";
    const std::u16string wideKey = platform::Utf8ToUtf16(key);

    if (!platform::RegKeyExists(wideKey, view)) {
        uint32_t status = platform::GetLastError();
        if (status == platform::kErrFileNotFound)
            LOG(LOG_NOTICE, "GetGUID: registry (%x,%s) does not exist", kHkeyLocalMachine, key);
        else
            LOG(LOG_ERROR, "GetGUID: RegOpenKeyEx(%x,%s) failed: %lu", kHkeyLocalMachine, key, status);
        return false;
    }
    platform::RegValue data;
    if (!platform::RegQueryValue(wideKey, platform::Utf8ToUtf16(value), data, view)) {
        LOG(LOG_ERROR, "GetGUID: query data(%x,%s,%s) length failed: %lu", kHkeyLocalMachine, key, value,
            platform::GetLastError());
        return false;
    }
    if (data.type != platform::RegType::Sz) {
        LOG(LOG_ERROR, "GetGUID: registry(%x,%s,%s) type mismatch: %lu", kHkeyLocalMachine, key, value,
            static_cast<uint32_t>(data.type));
        return false;
    }
    const std::string text = AnsiData(data);
    const size_t length = std::strlen(text.c_str());
    // 37 characters would not fit the buffer with its terminator: refused rather than cut.
    if (length != MACHINE_GUID_LENGTH) {
        LOG(LOG_ERROR, "GetGUID(%s): %s\\%s GUID length mismatch: %d", viewName, key, value,
            static_cast<int>(length));
        return false;
    }
    std::memcpy(buffer, text.c_str(), MACHINE_GUID_LENGTH + 1);
    return true;
}

bool RegistryGUIDGenerator::GetGUID(char* buffer) {
    if (GetRegistryGUID(key_, value_, GUID_KEY_READ | GUID_KEY_WOW64_64KEY, buffer)) return true;
    return GetRegistryGUID(key_, value_, GUID_KEY_READ | GUID_KEY_WOW64_32KEY, buffer);
}

bool GetGUIDCachePath(std::u16string& path) {
    const std::string folder = platform::LocalAppDataFolder();
    if (!platform::IsAbsolutePath(folder)) {
        // E_FAIL, as the folder function reports a folder it cannot name.
        LOG(LOG_ERROR, "GETGUID:Error get cache file path;SHGetFolderPath returns(%d)",
            static_cast<int>(0x80004005u));
        return false;
    }
    path = platform::Utf8ToUtf16(folder) + platform::kPathSeparator + u"skyvane.guid.cache";
    return true;
}

bool ReadGUIDCache(char* buffer) {
    std::u16string path;
    if (!GetGUIDCachePath(path)) return false;
    platform::FileHandle file = platform::CreateFileForRead(
        path, platform::kGenericRead, platform::kFileShareRead, platform::kFileAttributeNormal);
    if (file == platform::kInvalidFileHandle) {
        uint32_t error = platform::GetLastError();
        if (error == platform::kErrFileNotFound)
            LOG(LOG_TRACE, "GETGUID:no cached GUID(%S)", path);
        else
            LOG(LOG_ERROR, "GETGUID:fail(%lu) open cached file(%S)", error, path);
        return false;
    }
    uint32_t total = 0;
    bool ok = true;
    while (total < MACHINE_GUID_LENGTH) {
        uint32_t got = 0;
        if (!platform::ReadFile(file, buffer + total, static_cast<uint32_t>(MACHINE_GUID_LENGTH - total),
                                got)) {
            LOG(LOG_ERROR, "GETGUID:Error(%lu) reading GUID cache", platform::GetLastError());
            ok = false;
            break;
        }
        if (got == 0) break;
        total += got;
    }
    platform::CloseHandle(file);
    if (!ok) return false;
    if (total < MACHINE_GUID_LENGTH) {
        LOG(LOG_ERROR, "GETGUID:invalid data in GUID cache(%lu bytes)", total);
        return false;
    }
    buffer[MACHINE_GUID_LENGTH] = '\0';
    // The GUID goes into a lock's file name, request headers and log lines: text of any other form
    // (a line break, a path, a format directive) is dropped, so that the next source's GUID takes
    // its place in the cache. The placeholder is the generator's to drop.
    if (!IsGuidSyntax(buffer) && !SameTextNoCase(buffer, kPlaceholderGUID)) {
        std::memset(buffer, 0, MACHINE_GUID_BUFFER);
        LOG(LOG_ERROR, "GETGUID:no GUID in cache(%S); dropped", path);
        (void)platform::DeleteFile(path);
        return false;
    }
    LOG(LOG_TRACE, "GETGUID:get GUID from cache(%S)", path);
    LOG(LOG_TRACE, "GETGUID:GUID is %s", buffer);
    return true;
}

void WriteGUIDCache(const char* text) {
    std::u16string path;
    if (!GetGUIDCachePath(path)) return;
    // Replaced whole: a reader never sees a half-written GUID, and a link at the path is replaced,
    // never followed.
    platform::AtomicFileWriter cache;
    if (!cache.Open(platform::Utf16ToUtf8(path))) {
        LOG(LOG_ERROR, "GETGUID:fail(%lu) open cache for write(%S)", platform::GetLastError(), path);
        return;
    }
    if (!cache.Write(text, MACHINE_GUID_LENGTH) || !cache.Commit()) {
        LOG(LOG_ERROR, "GETGUID:Error(%lu) writing GUID cache", platform::GetLastError());
        return;
    }
    LOG(LOG_TRACE, "GETGUID:GUID written to cache(%S)", path);
}

bool CachedGUIDGenerator::GetGUID(char* buffer) {
    if (!ReadGUIDCache(buffer)) return false;
    if (SameTextNoCase(buffer, kZeroGUID) || SameTextNoCase(buffer, kPlaceholderGUID)) {
        std::u16string path;
        // The placeholder must not persist; whether the deletion succeeds changes nothing here.
        if (GetGUIDCachePath(path)) (void)platform::DeleteFile(path);
        return false;
    }
    return true;
}

bool IsFileWritingAllowed() {
    PlainKeyValueRepository settings;
    std::u16string value;
    if (settings.Load(u"commonsetting.dat") && settings.GetValue(u"NoFileWriting", value) &&
        EqualsNoCase(value, u"true"))
        return false;
    return true;
}

bool ChooseAdapterSeed(const std::vector<platform::AdapterInfo>& adapters, int64_t& seed) {
    // Per group, one list per supported type in the order Ethernet, PPP, IEEE 802.11.
    std::vector<int64_t> withAddress[3], withoutAddress[3];
    for (const platform::AdapterInfo& adapter : adapters) {
        uint64_t raw = 0;
        for (int i = 0; i < 8; ++i) raw |= static_cast<uint64_t>(adapter.address[i]) << (8 * i);
        LOG(LOG_TRACE, "GETGUID:seed %012llX", static_cast<unsigned long long>(raw));
        if ((raw & 0xFFFFFFFFull) == 0xC0565000ull) {
            LOG(LOG_TRACE, "GETGUID:Dispose; virtual interface(addr=%012llX)",
                static_cast<unsigned long long>(raw));
            continue;
        }
        int slot = adapter.type == platform::kAdapterTypeEthernet    ? 0
                   : adapter.type == platform::kAdapterTypePpp       ? 1
                   : adapter.type == platform::kAdapterTypeIeee80211 ? 2
                                                                     : -1;
        if (slot < 0) {
            LOG(LOG_TRACE, "GETGUID:non-supported type(%u)", adapter.type);
            continue;
        }
        const bool hasAddress = !adapter.ipAddress.empty() && adapter.ipAddress[0] != '0';
        (hasAddress ? withAddress : withoutAddress)[slot].push_back(static_cast<int64_t>(raw));
    }
    auto smallestOfFirstList = [](const std::vector<int64_t>(&group)[3]) -> int64_t {
        for (const auto& list : group)
            if (!list.empty()) return *std::min_element(list.begin(), list.end());
        return 0;
    };
    seed = smallestOfFirstList(withAddress);
    if (seed == 0) seed = smallestOfFirstList(withoutAddress);
    if (seed == 0) {
        LOG(LOG_WARNING, "GETGUID:no usable candidates");
        return false;
    }
    return true;
}

bool AdapterGUIDFromSeed(int64_t seed, char* buffer) {
    const uint64_t input = static_cast<uint64_t>(seed) ^ 0x00000000FFFFFFFFull;
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(input >> (8 * i));
    uint8_t d[platform::crypt::kSha1Length];
    if (!platform::crypt::Sha1(bytes, sizeof bytes, d)) {
        LOG(LOG_ERROR, "GETGUID:SHA-1 digest failed");
        return false;
    }
    auto le32 = [&](int at) {
        return static_cast<uint32_t>(d[at]) | static_cast<uint32_t>(d[at + 1]) << 8 |
               static_cast<uint32_t>(d[at + 2]) << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
    };
    std::snprintf(buffer, MACHINE_GUID_BUFFER, "%.8X-%.4X-%.4X-%.4X-%.4X%.8X", le32(0), unsigned{d[4]},
                  unsigned{d[6]}, unsigned{d[8]}, unsigned{d[10]}, le32(12));
    LOG(LOG_NOTICE, "GETGUID:GUID is %s", buffer);
    return true;
}

bool ComputeAdapterGUID(const std::vector<platform::AdapterInfo>& adapters, char* buffer) {
    int64_t seed = 0;
    return ChooseAdapterSeed(adapters, seed) && AdapterGUIDFromSeed(seed, buffer);
}

bool ComputeAdapterGUID(char* buffer) {
    std::vector<platform::AdapterInfo> adapters;
    uint32_t error = 0;
    if (!platform::GetAdaptersInfo(adapters, error)) {
        LOG(LOG_ERROR, "GETGUID:GetAdaptersInfo failed with error: %lu", error);
        return false;
    }
    return ComputeAdapterGUID(adapters, buffer);
}

bool SkyvaneGUIDGenerator::GetGUID(char* buffer) {
    return ComputeAdapterGUID(buffer);
}

bool DummyGUIDGenerator::GetGUID(char* buffer) {
    std::memcpy(buffer, kZeroGUID, MACHINE_GUID_BUFFER);
    return true;
}

uint32_t OSArchitectureFrom(uint32_t platformId, uint16_t processorArchitecture) {
    if (platformId != platform::kPlatformNt) return 0;
    if (processorArchitecture == platform::kernel32::kProcessorArchitectureAmd64) return 1;
    if (processorArchitecture == platform::kernel32::kProcessorArchitectureIa64) return 2;
    return 0;
}

}  // namespace Skyvane7::GUID

namespace {

using Chain = std::vector<std::unique_ptr<Skyvane7::GUID::IGetGUID>>;

// Built once, thread-safely, on first use; destroyed at exit.
const Chain& Sources() {
    static const Chain chain = [] {
        using namespace Skyvane7::GUID;
        Chain sources;
        sources.push_back(std::make_unique<PYRE10GUIDGenerator>());
        sources.push_back(std::make_unique<DMN6GUIDGenerator>());
        sources.push_back(std::make_unique<OLQ17GUIDGenerator>());
        sources.push_back(std::make_unique<KRVXGUIDGenerator>());
        sources.push_back(std::make_unique<CachedGUIDGenerator>());
        sources.push_back(std::make_unique<SkyvaneGUIDGenerator>());
        sources.push_back(std::make_unique<DummyGUIDGenerator>());
        return sources;
    }();
    return chain;
}

}  // namespace

void GetMachineGUID(char* buffer) {
    for (const auto& source : Sources()) {
        if (!source->GetGUID(buffer)) continue;
        if (source->cacheable && Skyvane7::GUID::IsFileWritingAllowed())
            Skyvane7::GUID::WriteGUIDCache(buffer);
        return;
    }
}

uint32_t GetOSArchitecture() {
    platform::OsVersion version;
    if (!platform::GetOsVersion(version)) return 0;
    platform::kernel32::SystemInfo info{};
    DLLKernel32& kernel = DLLKernel32::Instance();
    if (kernel.pGetNativeSystemInfo)
        kernel.pGetNativeSystemInfo(&info);
    else
        platform::kernel32::GetSystemInfo(&info);
    return Skyvane7::GUID::OSArchitectureFrom(version.platformId, info.processorArchitecture);
}
