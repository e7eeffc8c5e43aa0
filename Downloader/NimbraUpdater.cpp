/*
 * Prepares the filter library in a fixed order: both records are filled and length-checked, then
 * the library is initialised, then it is given the server, the SSL options and the user agent. The
 * first failure ends the sequence with a logged error and false. The function pointers in binding
 * are called as they are, so they must be bound before Init runs. Once the first library call has
 * succeeded, initialized stays 1 even if a later step fails, which tells the caller that a
 * shutdown is due.
 */
#include "Downloader/NimbraUpdater.h"

#include <cstring>

#include "common/LauncherTypes.h"
#include "common/Logger.h"
#include "platform/Text.h"

namespace {

// Copies text into a fixed field with its terminator; false (nothing copied) when it does not fit.
template <size_t N>
bool CopyField(char16_t (&field)[N], const std::u16string& text) {
    // Clearing the whole field first supplies both the terminator and the zero padding the
    // contract asks for, and leaves an empty text when the copy is refused.
    std::memset(field, 0, sizeof field);
    // One unit is kept for the terminator: with N = 260 a text of 259 units fits and one of 260 is
    // refused.
    if (text.size() >= N) return false;
    std::memcpy(field, text.data(), text.size() * sizeof(char16_t));
    return true;
}

}  // namespace

// Reads at most 36 characters of guidText, the length of a GUID with its hyphens, so a buffer of
// that size needs no terminator. The pointer itself must not be null.
std::string NimbraUpdater::UserAgent(const char* guidText) {
    return "Skyvane Launcher;" + std::to_string(LAUNCHER_VERSION.major) + "." +
           std::to_string(LAUNCHER_VERSION.minor) + ";" + std::to_string(LAUNCHER_VERSION.build) + ";;" +
           std::string(guidText, strnlen(guidText, 36));
}

bool NimbraUpdater::Init(const std::u16string& patternPath, const std::u16string& tempPath,
                         const std::u16string& cachePath, const std::u16string& serverUrl,
                         uint32_t proxyFound, const std::u16string& proxyHost, uint32_t proxyPort,
                         const char* guidText) {
    LOG(LOG_TRACE, "NimbraUpdater PatterPath=%S", patternPath);
    LOG(LOG_TRACE, "NimbraUpdater TempPath=%S", tempPath);
    LOG(LOG_TRACE, "NimbraUpdater CachePath=%S", cachePath);
    LOG(LOG_TRACE, "NimbraUpdater ServerURL=%S", serverUrl);

    initRecord = nimbra::InitRecord{};
    initRecord.size = sizeof(nimbra::InitRecord);
    initRecord.queryTimeout = 6000;
    initRecord.value5 = 5;
    initRecord.value0a = 0;
    initRecord.value0b = 0;
    initRecord.value10 = 10;
    initRecord.value1 = 1;
    // Longer folders or addresses would be cut by the fixed fields: refused whole instead.
    if (!CopyField(initRecord.patternFolder, patternPath) || !CopyField(initRecord.tempFolder, tempPath) ||
        !CopyField(initRecord.cacheFolder, cachePath)) {
        LOG(LOG_ERROR, "NimbraUpdater: a folder is longer than 259 characters");
        return false;
    }
    // Filled before the library is touched, so an address that is too long fails while there is
    // still nothing to shut down. The proxy host is measured only if a proxy was found.
    serverRecord = nimbra::ServerRecord{};
    if (!CopyField(serverRecord.server, serverUrl) ||
        (proxyFound && !CopyField(serverRecord.proxyHost, proxyHost))) {
        LOG(LOG_ERROR, "NimbraUpdater: the server or proxy is longer than 1023 characters");
        return false;
    }

    nimbra::Result code = binding.pNimbraHandlerInitialize(&initRecord);
    if (code != nimbra::kOk) {
        LOG(LOG_ERROR, "NimbraHandlerInitialize Error=0x%x", code);
        return false;
    }
    // Set right after the successful call and before the remaining steps, because each of those
    // can still return false with the library already running.
    initialized = 1;
    LOG(LOG_TRACE, "InitializeNimbra() Server = %S", serverUrl);
    if (proxyFound) {
        serverRecord.proxyEnabled = 1;
        serverRecord.proxyPort = proxyPort;
        LOG(LOG_NOTICE, "Proxy for Nimbra %S:%d", proxyHost, static_cast<int>(proxyPort));
    } else {
        serverRecord.proxyEnabled = 0;
        std::memset(serverRecord.proxyHost, 0, sizeof serverRecord.proxyHost);
        serverRecord.proxyPort = 0;
        LOG(LOG_NOTICE, "No proxy for Nimbra");
    }
    std::memset(serverRecord.text1, 0, sizeof serverRecord.text1);
    std::memset(serverRecord.text2, 0, sizeof serverRecord.text2);

    code = binding.pNimbraSetServerConfig(&serverRecord);
    if (code != nimbra::kOk) {
        LOG(LOG_ERROR, "InitializeNimbra() NimbraSetServerConfig Error=%d", static_cast<int>(code));
        return false;
    }
    sslOptions = 0;
    code = binding.pNimbraSetSSLOptions(&sslOptions);
    if (code != nimbra::kOk) {
        LOG(LOG_ERROR, "InitializeNimbra() NimbraSetSSLOptions Error=%d", static_cast<int>(code));
        return false;
    }
    const std::u16string agent = platform::Utf8ToUtf16(UserAgent(guidText));
    LOG(LOG_TRACE, "InitializeNimbra() UserAgent=%S", agent);
    code = binding.pNimbraSetUserAgent(agent.c_str());
    if (code != nimbra::kOk) {
        LOG(LOG_ERROR, "InitializeNimbra() NimbraSetUserAgent() Error=%d", static_cast<int>(code));
        return false;
    }
    return true;
}
