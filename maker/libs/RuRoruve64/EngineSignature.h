// The maker's signature on an engine's files before the library installs them. The engines are
// code the launcher loads from its module folder; a service that can send any bytes with a matching
// hash must not be able to put code there that the maker never signed.
#pragma once

#include <string>

namespace tidewell {

// Whether the file carries the maker's signature. On Windows: an embedded Authenticode signature
// whose primary signer is the maker (standin::HasAuthenticodeSigner). Elsewhere: the appended
// signature the deployment's own files carry (content, DER CMS SignedData, 12-byte header,
// "~Module signature appended~\n") with a signer that is the maker: its signature covers exactly
// the content, its certificate chains to the trust anchors, is meant for code signing and has the
// display name "Zorvik Labs, Inc.", exactly. The anchors are the launcher's own,
// "$SKYVANE_SYSTEM_ROOT/etc/skyvane/trusted-roots.pem"; on Windows the machine's Root store.
bool HasMakerSignature(const std::string& path);

}  // namespace tidewell
