// Result codes and version of the launcher, shared by every step.
#pragma once

#include <cstdint>

using LauncherResult = uint32_t;

// The run's result; every step and the progress callback speak in these.
inline constexpr LauncherResult LR_SUCCESS = 0x20000000;          // the step or run did what it was asked
inline constexpr LauncherResult LR_CANCELLED = 0x20000001;        // the user (progress callback) stopped it
inline constexpr LauncherResult LR_EXPIRED = 0x20000002;          // this launcher version may no longer run
inline constexpr LauncherResult LR_NETWORK_ERROR = 0x20000003;    // no connection, or a transfer failed
inline constexpr LauncherResult LR_INTERNAL_ERROR = 0x20000004;   // anything else; the location says where
inline constexpr LauncherResult LR_ALREADY_RUNNING = 0x20000005;  // another launcher holds the instance lock

struct LauncherVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
};
inline constexpr LauncherVersion LAUNCHER_VERSION{1, 62, 1133};
inline constexpr const char* LAUNCHER_VERSION_TEXT = "1.62.1133";

// Registry key of the product under HKEY_LOCAL_MACHINE.
inline constexpr const char16_t* SKYVANE_REGISTRY_KEY = u"SOFTWARE\\ZorvikLabs\\Skyvane";
