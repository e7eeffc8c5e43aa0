// The user's geographical location (GetUserGeoID, GetGeoInfo with GEO_ISO2): the territory of the
// user's locale here.
#pragma once

#include <string>

namespace platform {

// The two upper-case letters of the territory ("en_GB.UTF-8" gives "GB") of the first locale
// variable set among LC_ALL, LC_ADDRESS and LANG, as the C library chooses the address category.
// Empty when that locale names no territory of two letters ("C", "POSIX", unset).
std::string UserTerritory();

// The same rule over one locale name.
std::string TerritoryOfLocale(const std::string& locale);

}  // namespace platform
