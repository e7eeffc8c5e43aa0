#include "platform/Locale.h"

#include <cstdlib>

namespace platform {

std::string TerritoryOfLocale(const std::string& locale) {
    // language[_territory][.codeset][@modifier]
    const size_t underscore = locale.find('_');
    if (underscore == std::string::npos) return {};
    const size_t end = locale.find_first_of(".@", underscore + 1);
    std::string territory =
        locale.substr(underscore + 1, end == std::string::npos ? end : end - underscore - 1);
    if (territory.size() != 2) return {};
    for (char& c : territory) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c < 'A' || c > 'Z') return {};
    }
    return territory;
}

std::string UserTerritory() {
    for (const char* name : {"LC_ALL", "LC_ADDRESS", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return TerritoryOfLocale(value);
    }
    return {};
}

}  // namespace platform
