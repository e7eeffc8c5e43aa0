/*
 * Lists the machine's network adapters through the IP Helper API. The system's linked list is read
 * into a raw buffer, copied entry by entry into AdapterInfo values and handed over in order of
 * interface index. On failure the list stays empty, and the code goes both to the error argument
 * and to the thread's last error.
 */
#include "platform/NetworkAdapters.h"

// clang-format off
#include "platform/win32/WindowsApi.h"
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/LastError.h"

namespace platform {

static_assert(kAdapterTypeEthernet == MIB_IF_TYPE_ETHERNET && kAdapterTypePpp == MIB_IF_TYPE_PPP &&
              kAdapterTypeLoopback == MIB_IF_TYPE_LOOPBACK && kAdapterTypeIeee80211 == IF_TYPE_IEEE80211 &&
              kAdapterTypeOther == MIB_IF_TYPE_OTHER);
static_assert(sizeof(AdapterInfo::address) == MAX_ADAPTER_ADDRESS_LENGTH);

bool GetAdaptersInfo(std::vector<AdapterInfo>& adapters, uint32_t& error) {
    adapters.clear();
    std::vector<unsigned char> buffer(16 * sizeof(IP_ADAPTER_INFO));
    ULONG size = static_cast<ULONG>(buffer.size());
    // Starts as an overflow so that the loop makes its first call.
    DWORD result = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the size query and the call: asked again a few times.
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        result = ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
        // The failed call left the needed byte count in size, which is also the capacity passed
        // next time. A fourth overflow ends the loop and is reported as the error.
        if (result == ERROR_BUFFER_OVERFLOW) buffer.resize(size);
    }
    if (result != ERROR_SUCCESS) {
        error = result;
        SetLastError(result);
        return false;
    }
    std::vector<std::pair<DWORD, AdapterInfo>> found;
    for (auto* entry = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()); entry; entry = entry->Next) {
        AdapterInfo adapter;
        adapter.name = entry->AdapterName;
        adapter.type = entry->Type;
        // Capped so that the copy below cannot overrun the fixed array.
        adapter.addressLength = std::min<UINT>(entry->AddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
        std::memcpy(adapter.address, entry->Address, adapter.addressLength);
        if (entry->IpAddressList.IpAddress.String[0])
            adapter.ipAddress = entry->IpAddressList.IpAddress.String;
        found.emplace_back(entry->Index, std::move(adapter));
    }
    // The index serves only as the sort key and is dropped afterwards.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [index, adapter] : found) adapters.push_back(std::move(adapter));
    // A successful call without entries is still a failure for the caller.
    if (adapters.empty()) {
        error = ERROR_NO_DATA;
        SetLastError(ERROR_NO_DATA);
        return false;
    }
    error = ERROR_SUCCESS;
    return true;
}

}  // namespace platform
