// Initialises the cloud-query filter library for one filter update: folders, server, proxy, user agent.
#pragma once

#include <cstdint>
#include <string>

#include "Downloader/DLLNimbraHdler.h"
#include "Downloader/NimbraContract.h"

class NimbraUpdater {
public:
    // False after the failing call's error line; initialized tells whether the library needs its
    // shutdown call.
    [[nodiscard]] bool Init(const std::u16string& patternPath, const std::u16string& tempPath,
                            const std::u16string& cachePath, const std::u16string& serverUrl,
                            uint32_t proxyFound, const std::u16string& proxyHost, uint32_t proxyPort,
                            const char* guidText);

    // "Skyvane Launcher;1.62;1133;;" followed by the machine GUID text.
    static std::string UserAgent(const char* guidText);

    uint32_t initialized = 0;
    DLLNimbraHdler binding;
    nimbra::InitRecord initRecord{};
    nimbra::ServerRecord serverRecord{};
    uint32_t sslOptions = 0;
};
