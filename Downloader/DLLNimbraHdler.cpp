/*
 * Fills the function pointers of DLLNimbraHdler from "NimbraHdler.dll" in the folder the caller
 * names. LoadAPI pairs each exported name with the member that receives its address and hands that
 * table to LoadVerifiedLibrary, whose answer it returns. It has to succeed before a caller uses
 * the pointers.
 */
#include "Downloader/DLLNimbraHdler.h"

bool DLLNimbraHdler::LoadAPI(const std::u16string& folder) {
    // Names are looked up as text at run time, so the compiler can't notice a misspelt one or a
    // name paired with the wrong member.
    const DLLExport exports[] = {
        {"NimbraHandlerInitialize", pNimbraHandlerInitialize},
        {"NimbraHandlerDeinitialize", pNimbraHandlerDeinitialize},
        {"NimbraSetServerConfig", pNimbraSetServerConfig},
        {"NimbraGetServerConfig", pNimbraGetServerConfig},
        {"NimbraQuery", pNimbraQuery},
        {"NimbraFreeBucket", pNimbraFreeBucket},
        {"NimbraCachePurge", pNimbraCachePurge},
        {"NimbraReloadBloomFilter", pNimbraReloadBloomFilter},
        {"NimbraGetBloomFilterPatternVersion", pNimbraGetBloomFilterPatternVersion},
        {"RegisterNimbraHandlerEventCallback", pRegisterNimbraHandlerEventCallback},
        {"NimbraSetQueryTimeout", pNimbraSetQueryTimeout},
        {"NimbraGetQueryTimeout", pNimbraGetQueryTimeout},
        {"NimbraSetUserAgent", pNimbraSetUserAgent},
        {"NimbraGetUserAgent", pNimbraGetUserAgent},
        {"NimbraSetSSLOptions", pNimbraSetSSLOptions},
        {"NimbraSetForceQueryPeriod", pNimbraSetForceQueryPeriod},
        {"NimbraGetForceQueryPeriod", pNimbraGetForceQueryPeriod,
         "NimbraGetForceQueryPeriod= NULL, Error = %lu"},
        {"NimbraGetMinimalQuarraVerRequired", pNimbraGetMinimalQuarraVerRequired},
        {"NimbraQueryRemoteServerPtnInfo", pNimbraQueryRemoteServerPtnInfo},
        {"NimbraTryUpdateSmartFilterComponents", pNimbraTryUpdateSmartFilterComponents},
    };
    // AddSeparator is for a folder given without a separator at its end.
    const VerifiedLibrary library{"DLLNimbraHdler", u"NimbraHdler.dll", Joining::AddSeparator, true};
    return LoadVerifiedLibrary(library, folder, exports);
}
