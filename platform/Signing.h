// Writes the signatures and catalogs that platform/CodeSignature.h checks. Used by tools/skv-sign,
// the test fixtures and the demo; the launcher itself never signs anything.
//
// Every write replaces its file atomically (a temporary file beside it, flushed, then renamed), so a
// failure leaves the old file as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::signing {

// A signer: an unencrypted PEM private key, and a PEM file with the signer's certificate first,
// then any intermediate certificates to carry along.
struct SignerFiles {
    std::string keyPath;
    std::string chainPath;
};

// Appends a signature (SHA-256, the certificates included) over the file's content, replacing any
// earlier signature. False with a message when nothing was written.
bool SignFile(const std::string& path, const SignerFiles& signer, std::string& error);

// Adds a further signer to the file's signature; the earlier signers stay in front. The existing
// signature must cover the file's present content.
bool AddSigner(const std::string& path, const SignerFiles& signer, std::string& error);

// Writes a catalog signed by the signer that lists the SHA-256 hash of each file's whole content
// (so files are signed first and catalogued afterwards).
bool WriteCatalog(const std::string& catalogPath, const std::vector<std::string>& files,
                  const SignerFiles& signer, std::string& error);

struct SignerReport {
    std::u16string name;  // simple display name
    std::string subject;
    std::string issuer;
    uint32_t trust = 0;  // 0, or the trust result against the present trust anchors
};

// The signers of a file's appended signature, or of a catalog. False with a message when the file
// carries neither.
bool DescribeSignatures(const std::string& path, std::vector<SignerReport>& signers, bool& isCatalog,
                        std::string& error);

}  // namespace platform::signing
