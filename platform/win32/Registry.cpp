/*
 * Reads, tests, writes and deletes values under HKEY_LOCAL_MACHINE. Each call opens its key
 * through an OpenKey with just the access it needs, and the destructor closes it, so no key stays
 * open between calls. Done copies the status of each step into the last error, where the caller
 * finds the reason for a false result.
 */
#include "platform/Registry.h"

#include "platform/LastError.h"
#include "platform/win32/Handle.h"

namespace platform {
namespace {

using win32::Wide;

// The view is named in each open, so the result does not depend on whether the program itself is
// 32-bit or 64-bit.
REGSAM ViewFlag(RegView view) {
    return view == RegView::Wow32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
}

// The registry calls return their error instead of setting it.
bool Done(LSTATUS status) {
    SetLastError(static_cast<uint32_t>(status));
    return status == ERROR_SUCCESS;
}

class OpenKey {
public:
    OpenKey() = default;
    ~OpenKey() {
        if (key_) (void)::RegCloseKey(key_);  // nothing to do about a failed close of a read key
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

    LSTATUS Open(const std::u16string& path, REGSAM access, RegView view) {
        return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path), 0, access | ViewFlag(view), &key_);
    }
    LSTATUS Create(const std::u16string& path, REGSAM access, RegView view) {
        return ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(path), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 access | ViewFlag(view), nullptr, &key_, nullptr);
    }
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

}  // namespace

bool RegQueryValue(const std::u16string& key, const std::u16string& name, RegValue& value, RegView view) {
    OpenKey opened;
    if (!Done(opened.Open(key, KEY_QUERY_VALUE, view))) return false;
    // The value may change size between the two calls: asked again until it fits.
    std::vector<uint8_t> data(256);
    // A value of 700 bytes fails the first call with ERROR_MORE_DATA and size 700; the second call
    // has that room and succeeds. The caller's value is not touched unless the read succeeds.
    for (;;) {
        DWORD type = REG_NONE;
        DWORD size = static_cast<DWORD>(data.size());
        LSTATUS status = ::RegQueryValueExW(opened.Get(), Wide(name), nullptr, &type, data.data(), &size);
        if (status == ERROR_MORE_DATA) {
            data.resize(size);
            continue;
        }
        if (!Done(status)) return false;
        data.resize(size);
        value.type = static_cast<RegType>(type);
        value.data = std::move(data);
        return true;
    }
}

bool RegKeyExists(const std::u16string& key, RegView view) {
    OpenKey opened;
    return Done(opened.Open(key, KEY_QUERY_VALUE, view));
}

bool RegSetValue(const std::u16string& key, const std::u16string& name, const RegValue& value, RegView view) {
    OpenKey opened;
    // Create opens an existing key or makes a missing one, so a first write needs no preparation.
    if (!Done(opened.Create(key, KEY_SET_VALUE, view))) return false;
    return Done(::RegSetValueExW(opened.Get(), Wide(name), 0, static_cast<DWORD>(value.type),
                                 value.data.data(), static_cast<DWORD>(value.data.size())));
}

bool RegDeleteValue(const std::u16string& key, const std::u16string& name, RegView view) {
    OpenKey opened;
    // Open, not Create: deleting from a missing key fails and leaves no empty key behind.
    if (!Done(opened.Open(key, KEY_SET_VALUE, view))) return false;
    return Done(::RegDeleteValueW(opened.Get(), Wide(name)));
}

}  // namespace platform
