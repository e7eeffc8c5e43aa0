// Makes the test PKI trusted in the Windows installation the tests run in: its root goes into the
// machine's Root store, and each catalog given is added to the system's catalogs. Under Wine 8 the
// root is kept for the session's later programs (the network suites' TLS checks rely on it), but the
// catalog look-up cannot read our catalogs' members and crashes on them, so they are not added, and
// the signature suites point the checks at their root and catalog files themselves.
//
//   add_test_trust ROOT.cer [CATALOG.cat...]
// clang-format off
#include "platform/win32/WindowsApi.h"
#include <wincrypt.h>
#include <mscat.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<BYTE> ReadAll(const wchar_t* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool AddRoot(const wchar_t* path) {
    std::vector<BYTE> der = ReadAll(path);
    HCERTSTORE store =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (!store || der.empty()) return false;
    bool added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                    static_cast<DWORD>(der.size()),
                                                    CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
    ::CertCloseStore(store, 0);
    return added;
}

bool AddCatalog(const wchar_t* path) {
    HCATADMIN admin = nullptr;
    if (!::CryptCATAdminAcquireContext(&admin, nullptr, 0)) return false;
    std::wstring name = path;
    size_t cut = name.find_last_of(L"\\/");
    if (cut != std::wstring::npos) name.erase(0, cut + 1);
    HCATINFO added = ::CryptCATAdminAddCatalog(admin, const_cast<wchar_t*>(path), name.data(), 0);
    if (added) ::CryptCATAdminReleaseCatalogContext(admin, added, 0);
    ::CryptCATAdminReleaseContext(admin, 0);
    return added != nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fputs("usage: add_test_trust ROOT.cer [CATALOG.cat...]\n", stderr);
        return 2;
    }
    if (!AddRoot(argv[1])) {
        std::fprintf(stderr, "add_test_trust: cannot add the root %ls (%lu)\n", argv[1], ::GetLastError());
        return 1;
    }
    bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    for (int k = 2; k < argc && !wine; ++k) {
        if (!AddCatalog(argv[k])) {
            std::fprintf(stderr, "add_test_trust: cannot add the catalog %ls (%lu)\n", argv[k],
                         ::GetLastError());
            return 1;
        }
    }
    return 0;
}
