#include "platform/NetworkAdapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "platform/LastError.h"

namespace platform {

namespace {

constexpr uint32_t kErrNoData = 232;

bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The adapter's type from its hardware type and whether it has a wireless extension.
uint32_t AdapterType(const std::string& name) {
    const std::string base = "/sys/class/net/" + name;
    std::ifstream file(base + "/type");
    int hardwareType = -1;
    if (!(file >> hardwareType)) return kAdapterTypeOther;
    switch (hardwareType) {
        case ARPHRD_ETHER:
            return Exists(base + "/wireless") || Exists(base + "/phy80211") ? kAdapterTypeIeee80211
                                                                            : kAdapterTypeEthernet;
        case ARPHRD_PPP:
            return kAdapterTypePpp;
        case ARPHRD_LOOPBACK:
            return kAdapterTypeLoopback;
        default:
            return kAdapterTypeOther;
    }
}

// "00:11:22:33:44:55" from /sys/class/net/<name>/address; longer addresses keep their first 8 bytes.
void ReadHardwareAddress(const std::string& name, AdapterInfo& adapter) {
    std::ifstream file("/sys/class/net/" + name + "/address");
    std::string text;
    if (!(file >> text)) return;
    uint32_t count = 0;
    for (size_t pos = 0; pos < text.size() && count < 8;) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + pos, "%2x", &value) != 1) break;
        adapter.address[count++] = static_cast<uint8_t>(value);
        size_t colon = text.find(':', pos);
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    adapter.addressLength = count;
}

}  // namespace

bool GetAdaptersInfo(std::vector<AdapterInfo>& adapters, uint32_t& error) {
    adapters.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        error = ErrorFromErrno(errno);
        SetLastError(error);
        return false;
    }
    // Every interface once, keyed by its index; the first IPv4 address found is its address.
    std::map<unsigned, AdapterInfo> byIndex;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name) continue;
        unsigned index = ::if_nametoindex(entry->ifa_name);
        if (index == 0) continue;
        auto [it, added] = byIndex.try_emplace(index);
        AdapterInfo& adapter = it->second;
        if (added) {
            adapter.name = entry->ifa_name;
            adapter.type = AdapterType(adapter.name);
            ReadHardwareAddress(adapter.name, adapter);
        }
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && adapter.ipAddress == "0.0.0.0") {
            char text[INET_ADDRSTRLEN] = {};
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text)) adapter.ipAddress = text;
        }
    }
    ::freeifaddrs(list);
    for (auto& [index, adapter] : byIndex) adapters.push_back(std::move(adapter));
    if (adapters.empty()) {
        error = kErrNoData;
        SetLastError(error);
        return false;
    }
    error = 0;
    return true;
}

}  // namespace platform
