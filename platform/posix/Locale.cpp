/*
 * Takes the territory from the first non-empty variable in the order LC_ALL, LC_ADDRESS, LANG;
 * later ones are then ignored.
 */
#include "platform/Locale.h"

#include <cstdlib>

namespace platform {

std::string UserTerritory() {
    for (const char* name : {"LC_ALL", "LC_ADDRESS", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return TerritoryOfLocale(value);
    }
    return {};
}

}  // namespace platform
