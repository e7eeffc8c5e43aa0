// The signed test files of codesig/make-signed-files.sh, and the trust in their test root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Win32TestSupport.h"
#include "platform/win32/CodeSignatureTesting.h"

namespace win32test {

// A file of the test set, as a full Windows path.
inline std::u16string CodesigFile(const std::string& name) {
    std::wstring relative;
    for (char c : std::string(SKV_CODESIG_DIR) + "/" + name) relative += c == '/' ? L'\\' : wchar_t(c);
    wchar_t full[MAX_PATH] = {};
    DWORD length = ::GetFullPathNameW(relative.c_str(), MAX_PATH, full, nullptr);
    return ToU16(std::wstring(full, length));
}

// Makes the test root and catalogs trusted for this process's checks. On Windows add_test_trust put
// them into the machine's Root store and the system's catalogs; Wine 8 keeps no root added there and
// cannot read catalogs, so the checks are pointed at them instead.
inline bool TrustTestRoot() {
    if (!RunningUnderWine()) return true;
    std::ifstream in(std::filesystem::path(ToWide(CodesigFile("pki/root.cer"))), std::ios::binary);
    std::vector<uint8_t> root((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    platform::win32::UseCatalogsForTesting({CodesigFile("maker.cat"), CodesigFile("untrusted.cat")});
    return !root.empty() && platform::win32::TrustOnlyTheseRootsForTesting({root});
}

}  // namespace win32test
