// The network adapter list (IP Helper's GetAdaptersInfo): getifaddrs and /sys/class/net here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Adapter types in IP Helper's numbering.
inline constexpr uint32_t kAdapterTypeOther = 1;
inline constexpr uint32_t kAdapterTypeEthernet = 6;
inline constexpr uint32_t kAdapterTypePpp = 23;
inline constexpr uint32_t kAdapterTypeLoopback = 24;
inline constexpr uint32_t kAdapterTypeIeee80211 = 71;

struct AdapterInfo {
    std::string name;
    uint32_t type = kAdapterTypeOther;
    // The hardware-address field: the address's bytes, the rest zero.
    uint8_t address[8] = {};
    uint32_t addressLength = 0;
    // The first IPv4 address in dotted form, "0.0.0.0" when the adapter has none.
    std::string ipAddress = "0.0.0.0";
};

// In interface-index order. Ethernet = hardware type 1 without a wireless extension, wireless = type 1
// with one (/sys/class/net/<name>/wireless or phy80211), PPP = type 512, loopback = 772, every other
// type kAdapterTypeOther. False with the error set (232, no data, when there is no adapter).
[[nodiscard]] bool GetAdaptersInfo(std::vector<AdapterInfo>& adapters, uint32_t& error);

}  // namespace platform
