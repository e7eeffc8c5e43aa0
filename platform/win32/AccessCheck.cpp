#include "platform/win32/AccessCheck.h"

#include <vector>

#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/win32/Handle.h"

namespace platform::win32 {
namespace {

// The rights that change a file or folder, its access list or its owner, or what its name leads to.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                      WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
// In a folder above the target, adding entries cannot touch the existing one (as a sticky folder
// here): only replacing or removing entries, or the folder itself, counts.
constexpr ACCESS_MASK kAddEntryRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

// SYSTEM, the administrators, and the installer service that owns the system's own files.
bool IsAdministratorSid(PSID sid) {
    if (!sid || !::IsValidSid(sid)) return false;
    for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
        if (::IsWellKnownSid(sid, type)) return true;
    }
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return false;
    const bool installer =
        std::wstring(text) == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    ::LocalFree(text);
    return installer;
}

// "server\share\" of a share's path (the part after its leading backslashes).
size_t ShareLength(std::u16string_view rest) {
    size_t server = rest.find(u'\\');
    if (server == std::u16string_view::npos) return rest.size();
    size_t share = rest.find(u'\\', server + 1);
    return share == std::u16string_view::npos ? rest.size() : share + 1;
}

bool IsTrusted(PSID sid, PSID self) {
    return IsAdministratorSid(sid) || (self && sid && ::IsValidSid(sid) && ::EqualSid(sid, self));
}

std::string SidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!sid || !::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
    std::u16string wide = win32::FromWide(text);
    ::LocalFree(text);
    return Utf16ToUtf8(wide);
}

// One entry: its owner and every grant of its access list that applies to it (inherit-only entries
// shape its children, which are checked as themselves).
bool EntryOnlyTrusted(const std::u16string& path, bool target, PSID self, std::string& problem) {
    PSID owner = nullptr;
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD status = ::GetNamedSecurityInfoW(win32::Wide(path), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                           nullptr, &access, nullptr, &descriptor);
    const std::string name = Utf16ToUtf8(path);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return true;
    if (status != ERROR_SUCCESS) {
        problem = name + " cannot be examined (error " + std::to_string(status) + ")";
        return false;
    }
    struct Release {
        PSECURITY_DESCRIPTOR descriptor;
        ~Release() { ::LocalFree(descriptor); }
    } release{descriptor};
    if (!IsTrusted(owner, self)) {
        problem = name + " belongs to " + SidText(owner);
        return false;
    }
    if (!access) {
        problem = name + " has no access list: everyone may change it";
        return false;
    }
    const ACCESS_MASK counted = target ? kChangeRights : kChangeRights & ~kAddEntryRights;
    for (DWORD index = 0; index < access->AceCount; ++index) {
        ACE_HEADER* header = nullptr;
        if (!::GetAce(access, index, reinterpret_cast<void**>(&header))) continue;
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        // Denials take nothing from what a grant elsewhere gives; only grants are looked at.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE)
                continue;
            problem =
                name + " has an access entry of a kind not checked (" + std::to_string(header->AceType) + ")";
            return false;
        }
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        PSID grantee = &allowed->SidStart;
        if ((allowed->Mask & counted) && !IsTrusted(grantee, self)) {
            problem = name + " may be changed by " + SidText(grantee);
            return false;
        }
    }
    return true;
}

// The length of the volume part that every path below it shares: "C:\", "\\?\C:\", or a share's
// "\\server\share\" (also as "\\?\UNC\server\share\").
size_t RootLength(const std::u16string& path) {
    std::u16string_view rest(path);
    size_t skipped = 0;
    if (rest.substr(0, 4) == u"\\\\?\\") {
        skipped = 4;
        rest.remove_prefix(4);
        if (rest.substr(0, 4) == u"UNC\\") return skipped + 4 + ShareLength(rest.substr(4));
    } else if (rest.substr(0, 2) == u"\\\\") {
        return 2 + ShareLength(rest.substr(2));
    }
    return rest.size() >= 3 && rest[1] == u':' ? skipped + 3 : path.size();
}

bool ChainOnlyTrusted(std::u16string path, PSID self, std::string& problem) {
    const size_t root = RootLength(path);
    for (bool target = true;; target = false) {
        if (!EntryOnlyTrusted(path, target, self, problem)) return false;
        if (path.size() <= root) return true;
        size_t cut = path.find_last_of(u'\\');
        path.resize(cut < root ? root : cut);
    }
}

// The running process's user, for the checks that trust it.
bool RunningUser(std::vector<unsigned char>& storage, PSID& user) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    storage.resize(size);
    const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, storage.data(), size, &size);
    ::CloseHandle(token);
    if (ok) user = reinterpret_cast<TOKEN_USER*>(storage.data())->User.Sid;
    return ok;
}

}  // namespace

bool OnlyTrustedCanChange(const std::u16string& path, bool trustRunningUser, std::string& problem) {
    std::vector<unsigned char> storage;
    PSID self = nullptr;
    if (trustRunningUser && !RunningUser(storage, self)) {
        problem = "the running user is unknown";
        return false;
    }
    if (!ChainOnlyTrusted(path, self, problem)) return false;
    // Along the links resolved too, where the path exists.
    std::u16string resolved;
    if (GetFinalPathName(path, resolved) && resolved != path)
        return ChainOnlyTrusted(resolved, self, problem);
    return true;
}

}  // namespace platform::win32
