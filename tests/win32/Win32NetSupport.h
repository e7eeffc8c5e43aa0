// The network suites' side of tests/win32/net-fixture.sh: the native servers' ports and files from
// its SKV_NET_* variables, and its test CA trusted by the system while a suite runs.
#pragma once

// clang-format off
#include "platform/win32/WindowsApi.h"
#include <wincrypt.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>

#include "Win32TestSupport.h"

namespace win32test {

// A variable the fixture exported; the test fails when it is missing (the suite runs only under it).
inline std::wstring NetValue(const wchar_t* name) {
    std::wstring value = ChildParameter(name);
    EXPECT_FALSE(value.empty()) << "run under tests/win32/net-fixture.sh: "
                                << std::string(name, name + wcslen(name)) << " is not set";
    return value;
}
inline int NetPort(const wchar_t* name) {
    return _wtoi(NetValue(name).c_str());
}
// The fixture's CA in the machine's Root store for the suite's life (WinHTTP checks servers against
// the system's roots), removed again at its end. Wine 8 trusts only the host's bundle, which the
// fixture extends instead; adding here changes nothing there.
class TrustedTestCa : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string pem = ReadWholeFile(NetValue(L"SKV_NET_CA"));
        DWORD size = 0;
        ASSERT_TRUE(::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                                           CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
            << ::GetLastError();
        std::string der(size, '\0');
        ASSERT_TRUE(::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                                           CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                                           &size, nullptr, nullptr));
        store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
        ASSERT_NE(store_, nullptr) << ::GetLastError();
        ASSERT_TRUE(::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING,
                                                       reinterpret_cast<const BYTE*>(der.data()), size,
                                                       CERT_STORE_ADD_REPLACE_EXISTING, &added_))
            << ::GetLastError();
    }
    void TearDown() override {
        if (added_) ::CertDeleteCertificateFromStore(added_);  // frees the context too
        added_ = nullptr;
        if (store_) ::CertCloseStore(store_, 0);
        store_ = nullptr;
    }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
};

// The current user's proxy settings: the per-connection record that the Internet settings keep for
// the default connection. The record found at construction is put back at destruction.
class ScopedUserProxySettings {
public:
    static constexpr DWORD kDirect = 1, kUseProxy = 2, kUseScript = 4, kAutoDetect = 8;

    static std::string Record(DWORD flags, const std::string& proxy, const std::string& bypass,
                              const std::string& script) {
        std::string record;
        AppendDword(record, 0x46);  // the record's version
        AppendDword(record, 1);     // change counter
        AppendDword(record, flags);
        AppendText(record, proxy);
        AppendText(record, bypass);
        AppendText(record, script);
        record.append(32, '\0');
        return record;
    }

    ScopedUserProxySettings() {
        if (::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                              nullptr, &key_, nullptr) != ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        DWORD size = 0;
        if (::RegQueryValueExW(key_, kDefaultSettings, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
            saved_.assign(size, '\0');
            hadSettings_ = ::RegQueryValueExW(key_, kDefaultSettings, nullptr, nullptr,
                                              reinterpret_cast<BYTE*>(saved_.data()), &size) == ERROR_SUCCESS;
        }
    }
    ~ScopedUserProxySettings() {
        if (!key_) return;
        if (hadSettings_)
            ::RegSetValueExW(key_, kDefaultSettings, 0, REG_BINARY,
                             reinterpret_cast<const BYTE*>(saved_.data()), static_cast<DWORD>(saved_.size()));
        else
            ::RegDeleteValueW(key_, kDefaultSettings);
        ::RegCloseKey(key_);
    }
    ScopedUserProxySettings(const ScopedUserProxySettings&) = delete;
    ScopedUserProxySettings& operator=(const ScopedUserProxySettings&) = delete;

    bool Set(const std::string& record) {
        return key_ && ::RegSetValueExW(key_, kDefaultSettings, 0, REG_BINARY,
                                        reinterpret_cast<const BYTE*>(record.data()),
                                        static_cast<DWORD>(record.size())) == ERROR_SUCCESS;
    }

private:
    static constexpr const wchar_t* kConnections =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    static constexpr const wchar_t* kDefaultSettings = L"DefaultConnectionSettings";

    static void AppendDword(std::string& record, DWORD value) {
        record.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    static void AppendText(std::string& record, const std::string& text) {
        AppendDword(record, static_cast<DWORD>(text.size()));
        record += text;
    }

    HKEY key_ = nullptr;
    bool hadSettings_ = false;
    std::string saved_;
};

}  // namespace win32test
