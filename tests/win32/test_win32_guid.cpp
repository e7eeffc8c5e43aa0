// The machine GUID's sources on Windows: the maker's values in the system's registry (64-bit view,
// then 32-bit view), IP Helper's list feeding the core's choice, and SHA-1 through CNG giving the
// reference GUID.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "Win32TestSupport.h"
#include "common/GetGUIDInternal.h"
#include "platform/NetworkAdapters.h"
#include "support/TestSupport.h"

namespace {

using Skyvane7::GUID::ComputeAdapterGUID;

// Builds one list entry by hand so a test can state exactly what the choice sees. The bytes go
// into the entry's fixed address array from index 0 and the length is taken from the list, so a
// caller must not pass more bytes than that array holds; the callers here pass six.
platform::AdapterInfo Adapter(uint32_t type, std::initializer_list<uint8_t> address, const char* ip) {
    platform::AdapterInfo adapter;
    adapter.type = type;
    size_t i = 0;
    for (uint8_t byte : address) adapter.address[i++] = byte;
    adapter.addressLength = static_cast<uint32_t>(address.size());
    adapter.ipAddress = ip;
    return adapter;
}

// Checks shape only: 36 characters with dashes at 8, 13, 18 and 23, which gives groups of
// 8-4-4-4-12. Hex digits pass in either case, while a GUID in braces has 38 characters and fails
// on its length.
bool LooksLikeGuid(const char* text) {
    if (std::strlen(text) != 36) return false;
    for (int i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters because isxdigit is undefined for a negative char.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Pins the exact text for one fixed adapter, so a change to how the seed is formed, hashed or
// formatted shows up here.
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
        // This overload takes no list and asks the system itself, so it must fail for the same
        // reason.
        EXPECT_FALSE(ComputeAdapterGUID(guid));
        return;
    }
    ASSERT_FALSE(adapters.empty());
    for (const platform::AdapterInfo& adapter : adapters) {
        EXPECT_LE(adapter.addressLength, 8u) << adapter.name;
        // The bytes past the length must be zero: for a six-byte address, indexes 6 and 7 are
        // checked.
        for (uint32_t i = adapter.addressLength; i < 8; ++i) EXPECT_EQ(adapter.address[i], 0) << adapter.name;
        EXPECT_FALSE(adapter.ipAddress.empty()) << adapter.name;
    }
    char fromList[MACHINE_GUID_BUFFER] = {};
    char fromSystem[MACHINE_GUID_BUFFER] = {};
    const bool listed = ComputeAdapterGUID(adapters, fromList);
    // Both routes must agree on failure too, since a machine may list adapters of which none
    // qualifies.
    EXPECT_EQ(ComputeAdapterGUID(fromSystem), listed);
    if (listed) {
        EXPECT_TRUE(LooksLikeGuid(fromSystem)) << fromSystem;
        EXPECT_STREQ(fromSystem, fromList);
    }
}

// Writes the maker's value under HKEY_LOCAL_MACHINE in one registry view; removes the key tree at the end.
class Win32RegistryGuid : public ::testing::Test {
protected:
    // Runs after each test, even one stopped by a fatal assertion, so no value leaks into the
    // next. It removes the maker's whole tree from both views, not just what the test wrote.
    void TearDown() override {
        for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
            HKEY software = nullptr;
            // RegDeleteTreeW takes no view flag, so the view has to be fixed in the handle it
            // works from.
            if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | view, &software) ==
                ERROR_SUCCESS) {
                ::RegDeleteTreeW(software, L"ZorvikLabs");
                ::RegCloseKey(software);
            }
        }
    }
    // The size is in bytes. A fatal assertion here leaves only this helper: the calling test is
    // marked failed but runs on.
    static void Put(REGSAM view, const wchar_t* key, const wchar_t* value, DWORD type, const void* data,
                    DWORD size) {
        HKEY opened = nullptr;
        // Creates missing parent keys as well, and opens the key if it already exists.
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr,
                                    &opened, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(::RegSetValueExW(opened, value, 0, type, static_cast<const BYTE*>(data), size),
                  ERROR_SUCCESS);
        ::RegCloseKey(opened);
    }
    static void PutText(REGSAM view, const wchar_t* key, const wchar_t* value, const std::wstring& text) {
        // REG_SZ data counts its terminator: 36 characters are stored as 37 * 2 = 74 bytes.
        Put(view, key, value, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
};

TEST_F(Win32RegistryGuid, TheMakersValueIsReadFromEitherView) {
    char guid[MACHINE_GUID_BUFFER] = {};
    // Holds only if neither view has the maker's value at the start.
    EXPECT_FALSE(Skyvane7::GUID::KRVXGUIDGenerator().GetGUID(guid)) << "no key yet";
    // Only the 32-bit view holds it: the second attempt finds it.
    PutText(KEY_WOW64_32KEY, L"SOFTWARE\\ZorvikLabs\\KRVX", L"ZVFBE_GUID",
            L"11111111-2222-3333-4444-555555555555");
    // Capturing starts after the first failed lookup, so the line found below can only come from
    // the second one.
    skvtest::LogCapture log;
    ASSERT_TRUE(Skyvane7::GUID::KRVXGUIDGenerator().GetGUID(guid));
    EXPECT_STREQ(guid, "11111111-2222-3333-4444-555555555555");
    EXPECT_TRUE(log.Has("GetGUID: registry (80000002,SOFTWARE\\ZorvikLabs\\KRVX) does not exist"))
        << "the 64-bit view was asked first: " << log.Text();
    // The 64-bit view wins when both hold one.
    PutText(KEY_WOW64_64KEY, L"SOFTWARE\\ZorvikLabs\\KRVX", L"ZVFBE_GUID",
            L"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    // The 32-bit value is still in place, so getting the other text shows which view is asked
    // first.
    ASSERT_TRUE(Skyvane7::GUID::KRVXGUIDGenerator().GetGUID(guid));
    EXPECT_STREQ(guid, "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
}

TEST_F(Win32RegistryGuid, ValuesOfTheWrongTypeOrLengthAreRefused) {
    const wchar_t* key = L"SOFTWARE\\ZorvikLabs\\GuardelNTCorp\\CurrentVersion";
    char guid[MACHINE_GUID_BUFFER] = {};
    const DWORD number = 1;
    Put(KEY_WOW64_64KEY, key, L"GUID", REG_DWORD, &number, sizeof number);
    {
        skvtest::LogCapture log;
        // The 4 in the message is REG_DWORD, the type just written.
        EXPECT_FALSE(Skyvane7::GUID::PYRE10GUIDGenerator().GetGUID(guid));
        EXPECT_TRUE(
            log.Has("GetGUID: registry(80000002,SOFTWARE\\ZorvikLabs\\GuardelNTCorp\\CurrentVersion,GUID) "
                    "type mismatch: 4"))
            << log.Text();
    }
    // Replaces the number under the same name, now with the right type; the braces make it 36 + 2
    // = 38 characters, the length the message reports.
    PutText(KEY_WOW64_64KEY, key, L"GUID", L"{11111111-2222-3333-4444-555555555555}");
    {
        // A fresh capture keeps the first lookup's messages out of this check.
        skvtest::LogCapture log;
        EXPECT_FALSE(Skyvane7::GUID::PYRE10GUIDGenerator().GetGUID(guid));
        EXPECT_TRUE(
            log.Has("GetGUID(64): SOFTWARE\\ZorvikLabs\\GuardelNTCorp\\CurrentVersion\\GUID GUID length "
                    "mismatch: 38"))
            << log.Text();
    }
}

}  // namespace
