/*
 * Gives the user's Windows region as two capital letters, or an empty string when the system
 * reports none or something of another form.
 */
#include "platform/Locale.h"

#include "platform/win32/WindowsApi.h"

namespace platform {

std::string UserTerritory() {
    win32::LastErrorKeeper keep;
    const GEOID nation = ::GetUserGeoID(GEOCLASS_NATION);
    if (nation == GEOID_NOT_AVAILABLE) return {};
    wchar_t letters[8] = {};
    if (::GetGeoInfoW(nation, GEO_ISO2, letters, 8, 0) == 0) return {};
    std::string territory;
    for (const wchar_t* c = letters; *c; ++c) {
        // One other character voids the whole answer.
        if (*c < L'A' || *c > L'Z') return {};
        territory.push_back(static_cast<char>(*c));
    }
    return territory.size() == 2 ? territory : std::string();
}

}  // namespace platform
