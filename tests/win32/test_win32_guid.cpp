// The machine GUID's adapter source on Windows: IP Helper's list feeding the core's choice, and SHA-1
// through CNG giving the reference GUID.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "common/GetGUIDInternal.h"
#include "platform/NetworkAdapters.h"

namespace {

using Skyvane7::GUID::ComputeAdapterGUID;

platform::AdapterInfo Adapter(uint32_t type, std::initializer_list<uint8_t> address, const char* ip) {
    platform::AdapterInfo adapter;
    adapter.type = type;
    size_t i = 0;
    for (uint8_t byte : address) adapter.address[i++] = byte;
    adapter.addressLength = static_cast<uint32_t>(address.size());
    adapter.ipAddress = ip;
    return adapter;
}

bool LooksLikeGuid(const char* text) {
    if (std::strlen(text) != 36) return false;
    for (int i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

TEST(Win32AdapterGuid, TheReferenceSeedGivesTheReferenceGuid) {
    char guid[MACHINE_GUID_BUFFER] = {};
    ASSERT_TRUE(ComputeAdapterGUID(
        {Adapter(platform::kAdapterTypeEthernet, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "192.168.1.20")},
        guid));
    EXPECT_STREQ(guid, "3184303B-00C4-00C8-008B-001DA75290AE");
}

TEST(Win32AdapterGuid, OnlyTheChosenSeedCounts) {
    // Loopback and a virtual interface are passed over; an Ethernet adapter with an address wins over
    // one without, whatever the order.
    char guid[MACHINE_GUID_BUFFER] = {};
    ASSERT_TRUE(ComputeAdapterGUID(
        {Adapter(platform::kAdapterTypeLoopback, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, "127.0.0.1"),
         Adapter(platform::kAdapterTypeEthernet, {0x00, 0x50, 0x56, 0xC0, 0x00, 0x08}, "10.0.0.9"),
         Adapter(platform::kAdapterTypeEthernet, {0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, "0.0.0.0"),
         Adapter(platform::kAdapterTypeEthernet, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "192.168.1.20")},
        guid));
    EXPECT_STREQ(guid, "3184303B-00C4-00C8-008B-001DA75290AE");
}

TEST(Win32AdapterGuid, TheSystemsAdapterListFeedsTheSameCode) {
    std::vector<platform::AdapterInfo> adapters;
    uint32_t error = 0;
    if (!platform::GetAdaptersInfo(adapters, error)) {
        // A machine without adapters reports ERROR_NO_DATA, and the source gives no GUID.
        EXPECT_EQ(error, 232u);
        char guid[MACHINE_GUID_BUFFER] = {};
        EXPECT_FALSE(ComputeAdapterGUID(guid));
        return;
    }
    ASSERT_FALSE(adapters.empty());
    for (const platform::AdapterInfo& adapter : adapters) {
        EXPECT_LE(adapter.addressLength, 8u) << adapter.name;
        for (uint32_t i = adapter.addressLength; i < 8; ++i) EXPECT_EQ(adapter.address[i], 0) << adapter.name;
        EXPECT_FALSE(adapter.ipAddress.empty()) << adapter.name;
    }
    char fromList[MACHINE_GUID_BUFFER] = {};
    char fromSystem[MACHINE_GUID_BUFFER] = {};
    const bool listed = ComputeAdapterGUID(adapters, fromList);
    EXPECT_EQ(ComputeAdapterGUID(fromSystem), listed);
    if (listed) {
        EXPECT_TRUE(LooksLikeGuid(fromSystem)) << fromSystem;
        EXPECT_STREQ(fromSystem, fromList);
    }
}

}  // namespace
