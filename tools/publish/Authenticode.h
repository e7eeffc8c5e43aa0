// Authenticode for the Windows program package: signed by osslsigncode, the standard signer, and
// recognised (not verified) by the certificate table a PE file carries.
#pragma once

#include <string>

namespace publish {

struct AuthenticodeSigner {
    std::string chainPath;  // PEM: the signer's certificate first, then its issuers
    std::string keyPath;    // PEM: its unencrypted private key
};

// Runs "osslsigncode sign -h sha256" from the PATH on in, writing the signed file to out. False with
// the reason (osslsigncode missing, or its exit code and output) when out was not written.
bool SignWithAuthenticode(const std::string& in, const std::string& out, const AuthenticodeSigner& signer,
                          std::string& error);

// Whether the file is a PE file whose security directory names a certificate table. Nothing in the
// table is checked.
bool HasCertificateTable(const std::string& path);

}  // namespace publish
