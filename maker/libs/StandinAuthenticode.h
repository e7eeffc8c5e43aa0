// Authenticode signatures for the stand-ins on Windows (StandinAuthenticodeWin32.cpp). The launcher
// has a check of its own; the stand-ins are the maker's libraries and link nothing of it.
#pragma once

#include <string>

namespace standin {

// Whether the file (a UTF-8 path) carries an embedded Authenticode signature that the system's
// trust provider accepts and whose primary signer has exactly the simple display name signer
// (UTF-8), chains to a root of the machine's Root store, names code signing in its own usage list
// and is valid at the verified time stamp's time, else now. The provider's verdict alone shows
// none of the last three (Wine's accepts an untrusted root, a wrong usage and an expired signer),
// so the chain is built once more here. The file is held open with read sharing only while it is
// checked: nobody can change, rename or delete it meanwhile.
bool HasAuthenticodeSigner(const std::string& path, const std::string& signer);

}  // namespace standin
