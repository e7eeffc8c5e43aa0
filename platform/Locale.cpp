// The locale-name rule, shared by the backends.
#include "platform/Locale.h"

namespace platform {

std::string TerritoryOfLocale(const std::string& locale) {
    // language[_territory][.codeset][@modifier]
    const size_t underscore = locale.find('_');
    if (underscore == std::string::npos) return {};
    // In "en_GB.UTF-8" the underscore is at 2 and the dot at 5, so 5 - 2 - 1 = 2 letters remain;
    // without a suffix the rest is taken.
    const size_t end = locale.find_first_of(".@", underscore + 1);
    std::string territory =
        locale.substr(underscore + 1, end == std::string::npos ? end : end - underscore - 1);
    if (territory.size() != 2) return {};
    for (char& c : territory) {
        // ASCII arithmetic keeps the result independent of the process's own locale.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c < 'A' || c > 'Z') return {};
    }
    return territory;
}

}  // namespace platform
