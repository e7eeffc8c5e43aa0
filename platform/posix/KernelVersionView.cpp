/*
 * Answers three version values of one registry key from the running system's version instead of
 * stored data. The key is checked first, then the version is read, then the name picks the field;
 * a false result leaves the caller's value untouched.
 */
#include "platform/posix/KernelVersionView.h"

#include "platform/OSVersion.h"
#include "platform/Text.h"

namespace platform::posix {

namespace {

bool SameTextNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, 'A' (65) becoming 'a' (97); other letters must match exactly.
        char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? a[i] + 32 : a[i];
        char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? b[i] + 32 : b[i];
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool IsKernelVersionKey(const std::u16string& key) {
    return SameTextNoCase(key, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
}

bool QueryKernelVersionView(const std::u16string& key, const std::u16string& name, RegValue& value) {
    if (!IsKernelVersionKey(key)) return false;
    OsVersion version;
    if (!GetOsVersion(version)) return false;
    if (SameTextNoCase(name, u"CurrentMajorVersionNumber")) {
        value = RegValueFromDword(version.major);
        return true;
    }
    if (SameTextNoCase(name, u"CurrentMinorVersionNumber")) {
        value = RegValueFromDword(version.minor);
        return true;
    }
    if (SameTextNoCase(name, u"CurrentBuildNumber")) {
        // The build goes out as text, unlike the two numbers above.
        value = RegValueFromString(Utf8ToUtf16(std::to_string(version.build)));
        return true;
    }
    return false;
}

}  // namespace platform::posix
